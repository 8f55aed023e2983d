// The Python runner and module on the installed run-time through the adapter,
// each run in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "python.h"
#include "quarn/sysctl.h"
#include "test_util.h"

namespace {

// Exercises the script runner against a scratch root directory and judges it by return codes,
// captured output and the files it leaves. The fixture builds that tree and points the
// process-wide settings at it, so a test has only to write a script and run it. Whatever loads the
// Python run-time does so inside a forked child, which keeps the loaded library and changed
// globals out of later tests. Recognition, argument building, admission and the pid file are
// checked by direct calls in the parent. Environment variables and tables meant for a child must
// be set before the fork, since it inherits them.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// status is 0 to 254 for a normal exit, -1 for exit byte 255, and 1000 plus the signal number for
// a child that was killed, so a crash cannot pass for a script's failure.
struct Outcome {
  int status;
  std::string out;
};

class Python : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/srpyXXXXXX";
    root_ = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; this opens it for other users to read and
    // search.
    chmod(root_.c_str(), 0755);
    op_ = root_ + "/var/db/scripts/op";
    std::string imp = root_ + "/usr/libdata/scriptrun/import";
    // QUARN_PYTHON_IMPORT must be set to the directory that holds quarn.py. The copy gives each
    // test its own support module, which one test then deletes.
    std::string cmd = "mkdir -p " + op_ + " " + imp + " " + root_ + "/var/tmp && cp " +
                      getenv("QUARN_PYTHON_IMPORT") + "/quarn.py " + imp + "/";
    ASSERT_EQ(system(cmd.c_str()), 0);
    setenv("QUARN_TEST_ROOT", root_.c_str(), 1);
    // Both directory settings end in a slash, unlike op_, which is why paths built from op_ add
    // their own.
    snprintf(op_dir, sizeof op_dir, "%s/", op_.c_str());
    snprintf(event_dir, sizeof event_dir, "%s/var/db/scripts/event/", root_.c_str());
    // AdmissionCheck overwrites this global, so it is put back to the real value before each test.
    process_euid = geteuid();
  }
  void TearDown() override {
    unsetenv("QUARN_TEST_ROOT");
    std::string cmd = "rm -rf " + root_;
    if (system(cmd.c_str()) != 0) {
    }
  }
  // f in a child whose standard output is captured; its status as a signed byte.
  Outcome in_child(const std::function<int()> &f) {
    std::string out = root_ + "/child.out";
    // Text still buffered at the fork would be copied into the child and come out in its capture
    // file.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      FILE *fp = fopen(out.c_str(), "w");
      // Redirecting the descriptor, not just the stream, also catches output written to descriptor
      // 1 directly. It stays open after fp is closed.
      dup2(fileno(fp), 1);
      fclose(fp);
      int rc = f();
      // _exit does not flush stdio, so without this the tail of the output would be lost. _exit
      // itself keeps the child from running the exit handlers inherited from the test program.
      fflush(stdout);
      _exit(rc & 0xff);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Exit statuses carry one byte: a return of -1 leaves as 255 and is turned back into -1 below,
    // while -2 would arrive as 254.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return {code == 255 ? -1 : code, slurp(out)};
  }
  Outcome op_script(const std::string &name, const std::string &body, uint32_t flags = RF_PYTHON_OK,
                    const char **params = nullptr) {
    std::string path = op_ + "/" + name;
    write_file(path, body);
    return in_child([&] {
      // Loading after the fork means the library is chosen afresh for each run, from the
      // environment the test has set.
      load_python_runtime();
      return do_run_python_op_script(name.c_str(), path.c_str(), PY_KIND_OP, params, flags);
    });
  }
  std::string root_, op_;
};

TEST_F(Python, RecognisesScripts) {
  // The extension outranks the first line for .py and .pyc, which count even with an empty one,
  // and for .vorm, which is refused despite a Python line. A .xsl file or one without an extension
  // is decided by its first line, where python3 does not match.
  struct {
    const char *name, *first_line;
    int python;
  } cases[] = {
      {"a.py", "", 1},
      {"a.pyc", "", 1},
      {"plain", "#!/usr/bin/env python", 1},
      {"plain2", "#!/usr/bin/python", 1},
      {"longer", "#!/usr/bin/python3", 0},
      {"a.vorm", "#!/usr/bin/python", 0},
      {"a.xsl", "#!/usr/bin/python", 1},
      {"b.xsl", "<xsl:stylesheet/>", 0},
  };
  for (auto &c : cases) {
    std::string p = op_ + "/" + c.name;
    write_file(p, std::string(c.first_line) + "\n");
    EXPECT_EQ(is_script_python(p.c_str()), c.python) << c.name;
  }
  EXPECT_EQ(is_script_python(nullptr), 0);
  EXPECT_STREQ(get_filename_ext("a.b.py"), "py");
  // A leading dot starts a hidden file's name, not an extension.
  EXPECT_STREQ(get_filename_ext(".profile"), "");
  EXPECT_STREQ(get_filename_ext("none"), "");
  Capture cap;
  EXPECT_EQ(is_script_python((op_ + "/missing").c_str()), 0);
  EXPECT_NE(cap.out().find("open failed: '" + op_ + "/missing'"), std::string::npos);
}

TEST_F(Python, ArgumentVectorPerKind) {
  // The verbosity pair is left out of the vector, quotes around values are stripped, and a lone
  // quote becomes an empty string. Op and SNMP scripts get names with a dash, as in -count 3;
  // action and vex scripts get them bare.
  const char *params[] = {"verbosity", "'1'", "count", "'3'", "x", "'", nullptr};
  struct {
    int kind;
    const char *expect[4];
  } cases[] = {{PY_KIND_OP, {"-count", "3", "-x", ""}},
               {PY_KIND_SNMP, {"-count", "3", "-x", ""}},
               {PY_KIND_ACTION, {"count", "3", "x", ""}},
               {PY_KIND_VEX, {"count", "3", "x", ""}}};
  for (auto &c : cases) {
    // Slot 0 belongs to the caller and holds the script path; the parameters are written from slot
    // 1.
    char *argv[8] = {const_cast<char *>("/s.py")};
    Capture cap; // no run-time bound: the vector is built, then the report
    EXPECT_EQ(python_set_argv(params, argv, c.kind), 1);
    for (int i = 0; i < 4; i++)
      EXPECT_STREQ(argv[i + 1], c.expect[i]) << c.kind << " " << i;
    EXPECT_EQ(argv[5], nullptr);
    EXPECT_NE(cap.out().find("'Py_SetProgramName' symbol not found in"), std::string::npos);
  }
}

TEST_F(Python, AdmissionCheck) {
  std::string p = op_ + "/s.py";
  std::string classes = root_ + "/classes";
  // The cases pair owner 1 with the daemon line and owner 2 with the bin line, which needs a user
  // database that gives those names to those numbers.
  write_file(classes, "daemon:super-user\nbin:operator\n");
  setenv("QUARN_LOGIN_CLASS_FILE", classes.c_str(), 1);
  struct {
    const char *what;
    uid_t owner;
    mode_t mode;
    uint32_t flags;
    uid_t euid;
    const char *message; // null: admitted
  } cases[] = {
      {"root, 0644, -Q", 0, 0644, RF_PYTHON_OK, 0, nullptr},
      {"no -Q", 0, 0644, 0, 0, "[edit system scripts language python] not configured"},
      {"not root", 0, 0644, RF_PYTHON_OK, 1, "Don't have privileges to run"},
      {"group-writable", 0, 0664, RF_PYTHON_OK, 0,
       "Unsigned python script should not be writeable by a user, other than the owner"},
      {"super-user class", 1, 0644, RF_PYTHON_OK, 0, nullptr},
      {"other class", 2, 0644, RF_PYTHON_OK, 0,
       "File is neither owned by root nor by a super-user"},
  };
  for (auto &c : cases) {
    write_file(p, "pass\n", c.mode);
    // All cases reuse one path, so mode and owner are set anew each time. Giving a file away needs
    // root, and the test stops here without it.
    ASSERT_EQ(chown(p.c_str(), c.owner, 0), 0);
    // The check reads this variable, so another user can be tried without the test process giving
    // up its privileges.
    process_euid = c.euid;
    Capture cap;
    int allowed = python_script_allowed(p.c_str(), c.flags);
    std::string out = cap.out();
    // Capturing ends before the expectations so that their failure reports reach the normal
    // output.
    cap.restore();
    EXPECT_EQ(allowed, c.message ? 0 : 1) << c.what << "\n" << out;
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.what;
    }
  }
  // A link is not an unsigned script from the standard path.
  std::string link = op_ + "/l.py";
  ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
  process_euid = 0;
  {
    Capture cap;
    int allowed = python_script_allowed(link.c_str(), RF_PYTHON_OK);
    std::string out = cap.out();
    cap.restore();
    EXPECT_EQ(allowed, 0);
    EXPECT_NE(out.find("not from standard path"), std::string::npos) << out;
  }
  // A signed script runs without -Q.
  write_file(p, "pass\n", 0664);
  std::string manifest = root_ + "/manifest";
  // A manifest line is the SHA-256 digest, a space and the path. The digest covers the contents,
  // so the script must be written first; cut drops the dash that sha256sum prints for standard
  // input.
  std::string cmd = "echo \"$(sha256sum < " + p + " | cut -d' ' -f1) " + p + "\" > " + manifest;
  ASSERT_EQ(system(cmd.c_str()), 0);
  setenv("QUARN_SIGNED_MANIFEST", manifest.c_str(), 1);
  EXPECT_EQ(python_script_allowed(p.c_str(), 0), 1);
  unsetenv("QUARN_SIGNED_MANIFEST");
  unsetenv("QUARN_LOGIN_CLASS_FILE");
}

TEST_F(Python, OpScriptGetsItsArguments) {
  const char *params[] = {"verbosity", "'1'", "count", "'3'", nullptr};
  Outcome r =
      op_script("hello.py", "import sys, sxf\nsxf.output(str(sys.argv))\n", RF_PYTHON_OK, params);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("<python-script-results><output>['" + op_ +
                       "/hello.py', '-count', '3']</output>\n</python-script-results>"),
            std::string::npos)
      << r.out;
}

TEST_F(Python, ModuleFunctions) {
  // A limit of 2 lets two of the four dampen calls through, giving [1, 1, 0, 0]. The tag 'a/b'
  // gets 0 on its very first call, so there the slash is refused, not the count. An address
  // without a prefix length still yields five fields, the last three empty, hence the trailing
  // commas.
  Outcome r = op_script("m.py", "import sxf\n"
                                "sxf.output(str([sxf.dampen('t', 2, 1.0) for i in range(4)]))\n"
                                "sxf.output(','.join(sxf.parse_ip('10.1.2.3/24')))\n"
                                "sxf.output(','.join(sxf.parse_ip('10.1.2.3')))\n"
                                "sxf.output('ab', 'cd')\n"
                                "sxf.output(sxf.emit_mode(), sxf.get_snmp_action())\n"
                                "sxf.output(str(sxf.dampen('a/b', 2, 1.0)))\n"
                                "sxf.printf('%s-%s', 'x', 'y')\n"
                                "sxf.output(str(sxf.output(1)))\n");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char *want :
       {"<output>[1, 1, 0, 0]</output>", "<output>10.1.2.3,inet,24,10.1.2.0,255.255.255.0</output>",
        "<output>10.1.2.3,inet,,,</output>", "<output>abcd</output>", "<output>error</output>",
        "<output>0</output>", "<output>x-y</output>", "<output>None</output>"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The history is private to its user.
  struct stat st;
  std::string dir = root_ + "/var/tmp/python.dampen." + std::to_string(getuid());
  // lstat looks at the name itself, so a link put there would not pass on the strength of its
  // target's mode.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Python, ExceptionGivesMinusOneAndClosesTheElement) {
  // An uncaught exception must still leave well-formed output: the results element is closed and
  // the failure is reported along with the -1.
  Outcome r = op_script("x.py", "raise ValueError('boom')\n");
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.out.find("</python-script-results>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("op script failed: x.py"), std::string::npos) << r.out;
}

TEST_F(Python, MissingSupportModuleFailsTheRun) {
  std::string cmd = "rm " + root_ + "/usr/libdata/scriptrun/import/quarn.py";
  ASSERT_EQ(system(cmd.c_str()), 0);
  Outcome r = op_script("q.py", "import sxf\nsxf.output('ran')\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Unable to import 'quarn.pyc'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ran"), std::string::npos) << r.out;
}

TEST_F(Python, FakeRunTimeNamesMissingFunctions) {
  const char *fake = getenv("QUARN_PYTHON_FAKE");
  const char *was = getenv("QUARN_PYTHON_LIBRARY");
  // Copied because the setenv below may invalidate the pointer getenv returned; afterwards was
  // only tells whether the variable had been set.
  std::string real = was ? was : "";
  setenv("QUARN_PYTHON_LIBRARY", fake, 1);
  Outcome r = op_script("f.py", "pass\n");
  if (was)
    setenv("QUARN_PYTHON_LIBRARY", real.c_str(), 1);
  else
    unsetenv("QUARN_PYTHON_LIBRARY");
  EXPECT_EQ(r.status, 1);
  // Two names are looked for because binding carries on past the first missing symbol and reports
  // the others in the same run.
  EXPECT_NE(r.out.find(std::string("'Py_InitModule' symbol not found in '") + fake + "'"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("'PySys_GetObject' symbol not found in '") + fake + "'"),
            std::string::npos)
      << r.out;
}

TEST_F(Python, VexPidFile) {
  std::string pid = root_ + "/vex_app.pid";
  const char *params[] = {"-x", "'1'", nullptr};
  ASSERT_EQ(write_vex_pid_file(pid.c_str(), params), 0);
  // The line is the pid, a colon, then each argument without its quotes and followed by a space,
  // as in 1234:-x 1 and a space before the newline.
  EXPECT_EQ(slurp(pid), std::to_string(getpid()) + ":-x 1 \n");
  struct stat st;
  ASSERT_EQ(stat(pid.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in its place is not written through.
  std::string target = root_ + "/target";
  write_file(target, "keep");
  // symlink fails if the name exists, so the file from the first call has to go.
  unlink(pid.c_str());
  ASSERT_EQ(symlink(target.c_str(), pid.c_str()), 0);
  Capture cap;
  EXPECT_EQ(write_vex_pid_file(pid.c_str(), params), 1);
  EXPECT_EQ(slurp(target), "keep");
}

} // namespace

namespace {

class PythonKinds : public Python {};

TEST_F(PythonKinds, SnmpScriptAnswersWithoutAnElement) {
  std::string path = op_ + "/s.py";
  write_file(path,
             "import sxf\n"
             "sxf.emit_snmp_attributes(sxf.get_snmp_oid(), 'string', sxf.get_snmp_action())\n");
  Outcome r = in_child([&] {
    load_python_runtime();
    // These globals are set in the child, so the parent and later tests keep their own values.
    // Action 1 reaches the script as get-next.
    mode_name = "snmp"; // answers are an SNMP mode's
    snmp_script = "s.py";
    snmp_script_oid = "1.3.6.1.4.1.1";
    snmp_script_action = 1;
    return do_run_python_snmp_script("s.py", path.c_str(), PY_KIND_SNMP, nullptr, RF_PYTHON_OK);
  });
  EXPECT_EQ(r.status, 0);
  // Exact equality, where other tests search for a substring, shows that no results element
  // surrounds the three lines.
  EXPECT_EQ(r.out, "1.3.6.1.4.1.1\nstring\nget-next\n");
}

TEST_F(PythonKinds, VexScriptKeepsOneApplication) {
  std::string path = op_ + "/app.py";
  write_file(path, "import sys, sxf\nsxf.output(str(sys.argv[1:]))\n");
  std::string run_dir = root_ + "/var/run";
  ASSERT_EQ(system(("mkdir -p " + run_dir).c_str()), 0);
  std::string pid_file = run_dir + "/vex_app.pid";
  const char *params[] = {"level", "'2'", nullptr};
  // Each call forks again, so the second run starts with no run-time loaded and sees only what the
  // first left on disk.
  auto vex = [&] {
    return in_child([&] {
      load_python_runtime();
      return do_run_python_vex_script("app.py", path.c_str(), params, RF_PYTHON_OK, PY_KIND_VEX,
                                      nullptr);
    });
  };
  // The test's own pid is certain to be a live process while the child looks, so the application
  // counts as running.
  write_file(pid_file, std::to_string(getpid()) + ":\n", 0600);
  Outcome busy = vex();
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find("Extension-service application 'app.py' is already running"),
            std::string::npos)
      << busy.out;
  write_file(pid_file, "", 0600); // an empty file: the application has ended
  Outcome r = vex();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("<output>['level', '2']</output>"), std::string::npos) << r.out;
  std::string line = slurp(pid_file);
  EXPECT_NE(line.find(":level 2 \n"), std::string::npos) << line;
  // The pid on record must be that of the child that ran the script, not the parent's written
  // earlier.
  EXPECT_NE(line.substr(0, line.find(':')), std::to_string(getpid()));
}

} // namespace

namespace {

TEST_F(Python, SysctlSyslogAndTexts) {
  std::string sysctls = root_ + "/sysctl.conf", log = root_ + "/syslog";
  write_file(sysctls, "hw.n = int:7\nhw.s = str:edge\n");
  write_file(log, "", 0666);
  // The table may have been read before this test (the database windows are
  // planned at start-up), so the file is loaded into it directly.
  ASSERT_EQ(sysctl_shim_load_file(sysctls.c_str()), 0);
  // Set before the fork, like the table above, so the child inherits both.
  setenv("QUARN_SYSLOG_FILE", log.c_str(), 1);
  Outcome r =
      op_script("k.py", "import sxf\n"
                        "n = sxf.sysctl('hw.n', 'int')\n"
                        "sxf.output(type(n).__name__, str(n), sxf.sysctl('hw.s', 'string'))\n"
                        "sxf.output(str(sxf.sysctl('hw.none', 'int')))\n"
                        "sxf.syslog('daemon.warning', 'one ', 'line')\n"
                        "sxf.syslog('bogus', 'dropped')\n"
                        "sxf.output('a\\x01b')\n");
  unsetenv("QUARN_SYSLOG_FILE");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char *want :
       {"<output>int7edge</output>", "<output>None</output>", "<output>ab</output>"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  std::string logged = slurp(log);
  EXPECT_NE(logged.find("one line"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("dropped"), std::string::npos) << logged;
}

} // namespace
