// Encoder registry, discovery of encoder libraries, and the operations sent to encoders.
#include "zo_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> ops;

// Logs one line per operation, such as attr a "5" +priv. The result 7 is neither success's usual 0
// nor an error, so a test can see it passed through unchanged.
int log_encoder(zo_handle_t *, unsigned op, const char *name, const char *value, void *priv) {
  std::string line = zo_encoder_op_name(static_cast<int>(op));
  if (name) line += std::string(" ") + name;
  if (value) line += std::string(" \"") + value + "\"";
  if (priv) line += " +priv";
  ops.push_back(line);
  return 7;
}

// Its result differs from log_encoder's, so a registration that wrongly replaced the first would
// show up as 99.
int other_encoder(zo_handle_t *, unsigned, const char *, const char *, void *) {
  return 99;
}

class ZoEncoder : public ::testing::Test {
protected:
  // The registry is process-wide, so tests would otherwise see each other's encoders and paths.
  // The clean also runs the one-time setup and drops the default path, so every test starts with
  // an empty search path.
  void SetUp() override {
    zo_encoders_clean();
    ops.clear();
  }
  void TearDown() override { zo_encoders_clean(); }
};

TEST_F(ZoEncoder, RegisterKeepsTheFirst) {
  zo_encoder_node_t *a = zo_encoder_register("log", log_encoder);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zo_encoder_register("log", other_encoder), a);
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  EXPECT_EQ(zo_encoder_init(h, "log"), 7); // the result of "create"
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_ENCODER);
  EXPECT_EQ(zo_get_encoder(h), log_encoder);
  EXPECT_EQ(ops, std::vector<std::string>{"create"});
  // The handle outlives the registration here: it holds the function itself, not the node.
  zo_encoder_unregister("log");
  zo_encoder_unregister("never-there");
  zo_destroy(h);
  h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  EXPECT_EQ(zo_encoder_init(h, "log"), -1);
  // A failed lookup returns before zo_set_encoder, so the handle keeps its former style.
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_TEXT);
  zo_destroy(h);
}

TEST_F(ZoEncoder, NamesWithSlashOrColonAreRefused) {
  // Registration accepts the colon; it is zo_encoder_init that refuses the name, before any
  // lookup.
  zo_encoder_register("a:b", log_encoder);
  zo_encoder_path_add(ZO_TEST_ENC_DIR);
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  EXPECT_EQ(zo_encoder_init(h, "a:b"), -1);
  // Without the slash check this name would be joined to the added directory and could climb out
  // of it.
  EXPECT_EQ(zo_encoder_init(h, "../encoders/test"), -1);
  EXPECT_EQ(zo_encoder_init(h, nullptr), -1);
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_TEXT);
  EXPECT_TRUE(ops.empty());
  zo_destroy(h);
}

TEST_F(ZoEncoder, LevelOperations) {
  zo_encoder_register("log", log_encoder);
  zo_handle_t *h = zo_encoder_create("log", ZOF_NO_ENV);
  ASSERT_NE(h, nullptr);
  int priv;
  // Set after creation, which is why "create" is the one logged operation without +priv.
  zo_set_private(h, &priv);
  // Closing marker m first closes x, opened inside it, and finish closes top before sending
  // "finish" and "flush". The markers themselves send nothing.
  zo_test_run(h, "oc top; oi it; ci it; ol l; cl; ell v; cll v; attr a 5; version 1.0; "
                 "om m; oc x; cm m; finish");
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "create", "open_container top +priv", "open_list it +priv",
                     "open_instance it +priv", "close_instance it +priv", "close_list it +priv",
                     "open_list l +priv", "close_list l +priv", "open_leaf_list v +priv",
                     "close_leaf_list v +priv", "attr a \"5\" +priv", "version \"1.0\" +priv",
                     "open_container x +priv", "close_container x +priv",
                     "close_container top +priv", "finish +priv", "flush +priv"}));
  ops.clear();
  zo_destroy(h); // no operation is sent; "destroy" never is
  EXPECT_TRUE(ops.empty());
}

TEST_F(ZoEncoder, OpNames) {
  EXPECT_STREQ(zo_encoder_op_name(0), "unknown");
  EXPECT_STREQ(zo_encoder_op_name(1), "create");
  EXPECT_STREQ(zo_encoder_op_name(15), "attr");
  EXPECT_STREQ(zo_encoder_op_name(16), "version");
  // One past the last name, so the bounds check answers instead of the table.
  EXPECT_STREQ(zo_encoder_op_name(17), "unknown");
  EXPECT_STREQ(zo_encoder_op_name(-1), "unknown");
}

TEST_F(ZoEncoder, HandleWithoutEncoder) {
  std::string out;
  // The encoder style alone sets no function, and zo_encoder_handle then returns -1 without a
  // call.
  zo_handle_t *h = zo_test_handle(ZO_STYLE_ENCODER, 0, &out);
  EXPECT_EQ(zo_encoder_handle(h, ZO_OP_FLUSH, nullptr, nullptr), -1);
  zo_destroy(h);
}

// Loaded encoders (the test libraries log to standard output).
int init_logged(const char *name, std::string *log) {
  // Capture starts before the init because the library already prints "create" during it, and ends
  // after the destroy so that output from there would be seen too.
  testing::internal::CaptureStdout();
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  int rc = zo_encoder_init(h, name);
  if (rc == 0) zo_test_run(h, "oc top; cc top; finish");
  zo_destroy(h);
  *log = testing::internal::GetCapturedStdout();
  return rc;
}

TEST_F(ZoEncoder, DiscoversLibrary) {
  // A directory that does not exist makes dlopen fail, and the search moves on to the next entry.
  zo_encoder_path_add("/nonexistent");
  zo_encoder_path_add(ZO_TEST_ENC_DIR);
  std::string log;
  EXPECT_EQ(init_logged("test", &log), 0);
  EXPECT_EQ(log, "create\nopen_container top\nclose_container top\nfinish\nflush\n");
  // Found by name from now on: a second handle does not search again.
  zo_encoders_clean();
  // The clean dropped both the loaded node and the added paths, so neither the lookup nor a new
  // search can succeed.
  EXPECT_EQ(init_logged("test", &log), -1);
  EXPECT_EQ(init_logged("missing", &log), -1);
}

TEST_F(ZoEncoder, DiscoveryStopsAtTheFirstLoadableFile) {
  zo_encoder_path_add(ZO_TEST_NOSYM_DIR); // loads, but has no entry point
  zo_encoder_path_add(ZO_TEST_ENC_DIR);
  std::string log;
  // The usable library in the second directory is not reached, because the first file loaded and
  // ended the search.
  EXPECT_EQ(init_logged("test", &log), -1);
  EXPECT_EQ(log, "");
}

TEST_F(ZoEncoder, InitWithoutFunctionIsNotRegistered) {
  zo_encoder_path_add(ZO_TEST_NOFUNC_DIR);
  std::string log;
  EXPECT_EQ(init_logged("test", &log), -1);
  // The second attempt fails as well, which shows that the first left no node behind under this
  // name.
  EXPECT_EQ(init_logged("test", &log), -1);
  zo_encoders_clean();
  zo_encoder_path_add(ZO_TEST_ENC_DIR);
  EXPECT_EQ(init_logged("test", &log), 0);
}

TEST_F(ZoEncoder, CleanEmptiesTheSearchPath) {
  // A working folder with encoder/test.enc: the default path would find it, but SetUp has
  // cleaned the registry, and the search path stays empty until a path is added.
  char tmpl[] = "/tmp/zo-enc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/encoder").c_str(), 0700), 0);
  ASSERT_EQ(symlink(ZO_TEST_ENC_DIR "/test.enc", (dir + "/encoder/test.enc").c_str()), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  // Relative search paths resolve against the working directory, so the test has to move into the
  // folder it built.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string log;
  EXPECT_EQ(init_logged("test", &log), -1);
  // Gives "encoder/test.enc", the file that was there all along; only the path entry was missing.
  zo_encoder_path_add("encoder");
  EXPECT_EQ(init_logged("test", &log), 0);
  // Later tests share this process, so the old directory is restored before the folder is removed,
  // innermost first since rmdir needs it empty.
  EXPECT_EQ(chdir(old), 0);
  unlink((dir + "/encoder/test.enc").c_str());
  rmdir((dir + "/encoder").c_str());
  rmdir(dir.c_str());
}

TEST_F(ZoEncoder, CreateFailsCleanly) {
  // Nothing is registered and the search path is empty, so the init returns -1 and the new handle
  // is destroyed, not returned.
  EXPECT_EQ(zo_encoder_create("nothing", ZOF_NO_ENV), nullptr);
}

TEST_F(ZoEncoder, OptionWordLoadsEncoder) {
  zo_encoder_path_add(ZO_TEST_ENC_DIR);
  std::string out;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &out);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zo_set_options(h, "encoder=test"), 0);
  // Setting the option already loads the library and sends "create", before anything is emitted.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "create\n");
  EXPECT_EQ(zo_get_style(h), ZO_STYLE_ENCODER);
  zo_destroy(h);
}

} // namespace
