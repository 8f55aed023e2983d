/* Path table: every fixed file-system path of the system, by name. Each
 * entry NAME has a getter path_corvane_NAME() and a setter
 * path_set_corvane_NAME(path); a replaced string stays valid for the life of
 * the process. */
#ifndef QUARN_PATH_TABLE_H
#define QUARN_PATH_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(name, default, re-rooted by path_set_prefix, re-rooted by path_set_db_files) */
#define QUARN_PATH_TABLE(X)                                                                        \
  X(cli, "/usr/sbin/cli", 1, 0)                                                                    \
  X(conf, "/config/corvane.conf", 1, 0)                                                            \
  X(prop_conf, "/config/corvane-prop.conf", 0, 0)                                                  \
  X(conf_lcc, "/config/corvane.conf.lcc", 1, 0)                                                    \
  X(conf_lcc_new, "/config/corvane.conf.lcc+", 1, 0)                                               \
  X(conf_new, "/config/corvane.conf+", 1, 0)                                                       \
  X(vormproc, "/usr/libexec/ui/vormproc", 1, 0)                                                    \
  X(scriptrun, "/usr/libexec/ui/scriptrun", 1, 0)                                                  \
  X(scriptrun_dir, "/var/run/scripts/commit/", 1, 0)                                               \
  X(op_script_dir, "/var/run/scripts/op/", 1, 0)                                                   \
  X(event_script_dir, "/var/run/scripts/event/", 0, 0)                                             \
  X(snmp_script_dir, "/var/db/scripts/snmp/", 0, 0)                                                \
  X(vex_script_dir, "/var/db/scripts/vex/", 1, 0)                                                  \
  X(scriptrun_out_dir, "/var/run/", 1, 0)                                                          \
  X(data, "/var/run/db/corvane.data", 1, 1)                                                        \
  X(data_new, "/var/run/db/corvane.data+", 1, 1)                                                   \
  X(prop_data, "/var/run/db/corvane-prop.data", 0, 0)                                              \
  X(save, "/var/run/db/corvane.save", 1, 1)                                                        \
  X(save_new, "/var/run/db/corvane.save+", 1, 1)                                                   \
  X(db, "/var/run/db/corvane.db", 1, 1)                                                            \
  X(quelp_db, "/var/run/db/quelp.db", 1, 0)                                                        \
  X(quelp_db_new, "/var/run/db/quelp.db+", 1, 0)                                                   \
  X(db_test, "/var/run/db/test.db", 1, 0)                                                          \
  X(lr_db, "/var/run/db/lr-corvane.db", 1, 0)                                                      \
  X(db_lock, "/var/run/db/.db_lock", 1, 0)                                                         \
  X(schema_db_lock, "/var/run/db/.schema_db_lock", 1, 0)                                           \
  X(new_schema_db, "/var/etc/new_schema_db", 1, 0)                                                 \
  X(dyn, "/var/run/db/corvane.dyn", 1, 1)                                                          \
  X(eph, "/var/run/db/corvane.eph", 1, 0)                                                          \
  X(ephconf, "/var/etc/ephinst.conf", 1, 0)                                                        \
  X(must_log, "/var/run/must.log", 1, 0)                                                           \
  X(dbase_schema, "/var/run/db/schema.db", 1, 1)                                                   \
  X(dbase_schema_cache, "/var/run/db/schema.db.cache", 1, 1)                                       \
  X(dbase_alarm, "/var/db/alarm.db", 1, 0)                                                         \
  X(dir, "/config/", 1, 0)                                                                         \
  X(dbdir, "/var/db/", 1, 0)                                                                       \
  X(run_db, "/var/run/db/", 1, 0)                                                                  \
  X(old_dir, "/var/db/config/", 1, 0)                                                              \
  X(old_conf, "/var/db/config/corvane.conf", 1, 0)                                                 \
  X(prefix, "/", 1, 0)                                                                             \
  X(usr_lib, "/usr/lib/", 1, 0)                                                                    \
  X(quarn_defaults_dir, "/etc/config/", 1, 0)                                                      \
  X(private_dbdir, "/var/run/db/private/", 1, 0)                                                   \
  X(product_conf, "/etc/product.conf", 1, 0)                                                       \
  X(pkg_dir, "/etc/db/pkg", 1, 0)                                                                  \
  X(log_commits, "/var/db/commits", 1, 0)                                                          \
  X(log_commits_new, "/var/db/commits+", 1, 0)                                                     \
  X(cond_grp_commit, "/var/run/cond_grp_commit", 1, 0)                                             \
  X(enactd, "/usr/sbin/enactd", 1, 0)                                                              \
  X(quelp, "/usr/sbin/quelp", 1, 0)                                                                \
  X(cfg_diff, "/usr/sbin/cfg-diff", 1, 0)                                                          \
  X(commit_queue, "/var/db/commit-queue", 1, 0)                                                    \
  X(log_dir, "/var/log/", 1, 0)                                                                    \
  X(cdg_db, "/var/run/db/cdg.db", 1, 1)                                                            \
  X(cdg_db_new, "/var/run/db/cdg.db+", 1, 1)                                                       \
  X(oughtd, "/usr/sbin/oughtd", 1, 0)                                                              \
  X(eph_dir, "/var/run/db/eph/", 1, 0)                                                             \
  X(disable_def_eph, "/var/etc/disable_def_eph", 0, 0)                                             \
  X(enable_process_data, "/var/run/db/enable-process.data", 1, 1)                                  \
  X(enable_process_data_new, "/var/run/db/enable-process.data+", 1, 1)                             \
  X(daemon_notification_map, "/var/run/db/daemon_notification_map.data", 1, 1)                     \
  X(dbase_render, "/var/run/db/render.db", 1, 0)                                                   \
  X(edflags_map, "/var/run/db/edflags_map.data", 1, 1)                                             \
  X(zic, "/usr/sbin/zic", 1, 0)                                                                    \
  X(db_resize, "/var/run/db/corvane.db.resize", 1, 0)                                              \
  X(sync_other_re, "/var/run/sync_other_re", 1, 0)                                                 \
  X(cvdm_platform_conf, "/var/third-party/cfg/cvdm/platform_attributes.conf", 1, 0)                \
  X(cvdm_interface_check, "/var/third-party/cfg/cvdm/platform_interface.conf", 1, 0)               \
  X(cvnu_controller_file, "/var/db/cvnu-controller", 1, 0)                                         \
  X(cvnu_satellite_file, "/var/db/cvnu-satellite", 1, 0)                                           \
  X(haulmer_dir, "/var/db/haulmer/", 1, 0)                                                         \
  X(haulmer_cvdm, "/var/db/haulmer/cvdm/", 1, 0)                                                   \
  X(haulmer_cvcp_file, "/var/db/haulmer/mode-cvcp", 1, 0)                                          \
  X(haulmer_cvdm_file, "/var/db/haulmer/mode-cvdm", 1, 0)                                          \
  X(haulmer_opt_cvdm, "/opt/lib/cvdm/", 1, 0)                                                      \
  X(cvdm_render_in_cvcp, "/opt/lib/cvdm/render/", 1, 0)                                            \
  X(cvdm_tlv_in_cvcp, "/opt/lib/cvdm/dd/", 1, 0)                                                   \
  X(haulmer_cvdm_conf, "/var/db/haulmer/cvdm/cvdm.conf", 1, 0)                                     \
  X(haulmer_cvdm_conf_new, "/var/db/haulmer/cvdm/cvdm.conf+", 1, 0)                                \
  X(extra_config_cvdm, "/config/upgrade-config/cvdm.text", 1, 0)                                   \
  X(extra_config_cvnu, "/config/upgrade-config/cvnu.text", 1, 0)                                   \
  X(cvdm_init_conf, "/var/db/haulmer/cvdm/init.conf", 1, 0)                                        \
  X(yangs_dir, "/var/run/db/yangs", 1, 0)                                                          \
  X(family_yangs_dir, "/usr/libdata/yangs/no-ext", 1, 0)                                           \
  X(family_yangs_ext_dir, "/usr/libdata/yangs/ext", 1, 0)                                          \
  X(config_yang_list, "/usr/libdata/yangs/config-yang-list.xml", 1, 0)                             \
  X(pending_device_yang, "/var/run/db/.pending_device_yang", 1, 0)                                 \
  X(yang_pkg_dir, "/opt/yang-pkg/", 1, 0)                                                          \
  X(disabled_daemons, "/var/run/db/disabled-daemons", 0, 0)                                        \
  X(disabled_daemons_new, "/var/run/db/disabled-daemons+", 0, 0)                                   \
  X(cvdm_hosts, "/etc/hosts", 1, 0)                                                                \
  X(commit_activation_ipcfile, "/var/run/db/commit_activate", 1, 1)                                \
  X(opt_lib_render, "/opt/lib/render/", 1, 0)                                                      \
  X(enable_compact_json, "/var/etc/enable_compact_json", 0, 1)

/* Turns one table row into two prototypes: the row for conf gives path_corvane_conf(void) and
   path_set_corvane_conf(const char *path). Only name is used here; def and both flags are
   parameters because each row passes four arguments. A getter hands out the stored pointer itself,
   so the caller must not free it, and a pointer fetched before a change goes on showing the old
   text until the getter is called again. A setter copies at most 1024 bytes of path and ignores
   NULL, which leaves the current value in force. */
#define QUARN_PATH_DECLARE(name, def, in_prefix, in_db)                                            \
  const char *path_corvane_##name(void);                                                           \
  void path_set_corvane_##name(const char *path);
/* Each row also becomes, in path_table.cc, an index, a default, a current value and two function
   bodies, so the table is the one place to add an entry unless its last flag is 1. Such a row must
   also stand in kDbOrder, the list that path_set_db_files walks. The tests pin 94 rows, 8 of them
   outside path_set_prefix and 16 inside path_set_db_files, so those numbers change with the table.
   Names must be unique because they are pasted into identifiers; row order only numbers the
   indices. */
QUARN_PATH_TABLE(QUARN_PATH_DECLARE)
#undef QUARN_PATH_DECLARE

/* Re-roots the entries marked for it: prefix followed by the built-in default
 * (the prefix has no trailing slash). */
void path_set_prefix(const char *prefix);
/* Builds prefix plus default for the 16 rows whose last flag is 1; "/x" turns db into
   "/x/var/run/db/corvane.db". Fifteen of them also follow path_set_prefix, and neither function
   builds on the current value, so the later call wins: prefix "/a", then database prefix "/b",
   leaves conf under "/a" and db under "/b". In the other order db ends under "/a" too. The
   directory entry run_db is not moved, nor are quelp_db and lr_db. The prefix must not be NULL, ""
   brings the defaults back, and a result is cut at 1023 bytes. */
void path_set_db_files(const char *prefix);

/* Paths of one logical router's files; a NULL name leaves buf untouched. */
void path_lr_log_commit(const char *lr, char *buf, size_t size);
/* Joins the current old_dir entry, "lr/", the name and "/corvane.conf": "lr1" gives
   "/var/db/config/lr/lr1/corvane.conf", 34 characters, so buf needs 35 bytes. The old_conf entry
   plays no part, and setting it does not move this path; setting old_dir or calling
   path_set_prefix does. The directory is joined as it stands, so a value given to the old_dir
   setter must end in a slash: "/tmp/old" would give "/tmp/oldlr/lr1/corvane.conf". A NULL buf or a
   size of 0 writes nothing. */
void path_lr_corvane_old_conf(const char *lr, char *buf, size_t size);
/* Follows the dir entry, not conf_new, and differs from path_lr_corvane_conf by the final plus
   sign alone. That makes the buffer size matter: for "lr1" the result is
   "/config/lr/lr1/corvane.conf+", 28 characters and a terminator. With 28 bytes the plus sign is
   cut off and buf holds the name of the other file, and since nothing is returned the caller is
   not told. Size the buffer for the longest directory and router name in use, not for the default
   directory. */
void path_lr_corvane_conf_new(const char *lr, char *buf, size_t size);
/* Uses the dir entry as it is at the time of the call, so a string made earlier does not change
   when path_set_prefix runs later: after the prefix "/p" a new call for "lr1" gives
   "/p/config/lr/lr1/corvane.conf". Setting the conf entry has no effect here. A result that does
   not fit is cut and still terminated; ten bytes hold "/config/l". The name is inserted unchanged
   and an empty one is not refused, which gives "/config/lr//corvane.conf". The file and its
   directory are neither looked up nor created. */
void path_lr_corvane_conf(const char *lr, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
