// libkryptel in-process: this binary is the host (it exports the password
// routines); key and password files live under a private test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "quarn/kryptel.h"
#include "quarn/test_kill_points.h"
#include "quarn/unrd.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path &p, const std::string &s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Test allocator: every secret buffer must come back wiped.
struct Tracker {
  int allocs = 0, frees = 0, unwiped = 0, fail_at = 0;
} g_track;
void *track_alloc(size_t n) {
  if (++g_track.allocs == g_track.fail_at) return nullptr;
  return malloc(n);
}
void track_free(void *p, size_t n) {
  g_track.frees++;
  const unsigned char *c = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (c[i]) {
      g_track.unwiped++;
      break;
    }
  free(p);
}

class Kryptel : public ::testing::Test {
public:
  fs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/kryptel-test.XXXXXX";
    root = mkdtemp(tmpl);
    setenv("QUARN_TEST_ROOT", root.c_str(), 1);
    setenv("QUARN_SYSLOG_FILE", (root / "syslog").c_str(), 1);
    setenv("QUARN_DAX_FILE", (root / "dax").c_str(), 1);
    unsetenv("TRUSTMOD_FAIL");
    fs::create_directories(root / "usr/lib");
    fs::create_directories(root / "var/db");
    fs::create_directories(root / "config");
    use_trustmod(TRUSTMOD_SO);
    kryptel_ut_reset();
    g_track = Tracker{};
  }
  void TearDown() override {
    kryptel_ut_set_allocator(nullptr, nullptr);
    kryptel_ut_reset();
    fs::remove_all(root);
  }
  void use_trustmod(const char *so) {
    fs::remove(root / "usr/lib/libtrustmod.so");
    fs::create_symlink(so, root / "usr/lib/libtrustmod.so");
  }
  std::string log() { return slurp(root / "syslog"); }
  bool logged(const std::string &s) { return log().find(s) != std::string::npos; }
  fs::path committed() { return root / "config/unrd-master-password.txt"; }
  // The candidate file: path prefix "/" + the committed path + "+".
  fs::path candidate() { return root.string() + "//config/unrd-master-password.txt+"; }

  std::string encode(const char *master, const char *plain) {
    char out[1024];
    const char *r = unrd_encode_crypto_password(master, plain, out, sizeof out);
    return r ? r : "";
  }
  std::string decode(const char *master, const std::string &form, size_t size = 1024) {
    std::string out(size, 'x');
    const char *r = unrd_decode_crypto_password(master, form.c_str(), out.data(), size);
    return r ? std::string(r) : "<null>";
  }
  // The master password the library reads from the files, seen through a
  // form it encodes ("<null>" when it reads none).
  std::string file_master(const std::vector<std::string> &candidates) {
    char out[1024];
    if (!unrd_encode_crypto("probe", out, sizeof out)) return "<null>";
    for (const std::string &m : candidates)
      if (decode(m.c_str(), out) == "probe") return m;
    return "<unknown>";
  }
  void bind_key(const char *key) {
    ASSERT_EQ(tpm_create_bindkey(0), 0);
    ASSERT_EQ(tpm_bind_mek(key, strlen(key)), 0) << log();
  }
  std::string unbind(size_t size = 1055, int old = 0) {
    std::string out(size, '\0');
    if (tpm_unbind_mek(out.data(), size, old) != 0) return "<fail>";
    return out.c_str();
  }
};

// aes256-gcm$hmac-sha2-256$100$ and 11, 22, 22 and 8 base64 characters.
bool shaped(const std::string &form) {
  const std::string head = "aes256-gcm$hmac-sha2-256$100$";
  if (form.compare(0, head.size(), head) != 0) return false;
  const size_t lens[] = {11, 22, 22, 8};
  size_t pos = head.size();
  for (size_t i = 0; i < 4; i++) {
    for (size_t k = 0; k < lens[i]; k++, pos++)
      if (pos >= form.size() ||
          !(isalnum((unsigned char)form[pos]) || form[pos] == '+' || form[pos] == '/'))
        return false;
    if (i < 3 && (pos >= form.size() || form[pos++] != '$')) return false;
  }
  return pos == form.size();
}

std::string field(const std::string &form, int n) {
  std::stringstream ss(form);
  std::string f;
  for (int i = 0; i <= n; i++)
    std::getline(ss, f, '$');
  return f;
}
std::string with_field(const std::string &form, int n, const std::string &value) {
  std::vector<std::string> parts;
  std::stringstream ss(form);
  for (std::string f; std::getline(ss, f, '$');)
    parts.push_back(f);
  parts[n] = value;
  std::string out;
  for (size_t i = 0; i < parts.size(); i++)
    out += (i ? "$" : "") + parts[i];
  return out;
}

TEST_F(Kryptel, FormShapeRoundTripAndWrongPassword) {
  std::string form = encode("pw", "secret");
  EXPECT_TRUE(shaped(form)) << form;
  EXPECT_FALSE(shaped(form + "A"));
  EXPECT_EQ(decode("pw", form), "secret");
  EXPECT_EQ(decode("pw2", form), "<null>");
  EXPECT_NE(encode("pw", "secret"), form) << "salt and IV are drawn afresh";
  EXPECT_EQ(decode("pw", encode("pw", "")), "");
  // The database could not be opened: reported once, at the first encoding.
  EXPECT_TRUE(logged("3|problem with dax_open_db:No such database")) << log();
}

TEST_F(Kryptel, OutputSizes) {
  std::string form = encode("pw", "secret");
  char out[256];
  EXPECT_EQ(unrd_encode_crypto_password("pw", "secret", out, form.size()), nullptr);
  EXPECT_NE(unrd_encode_crypto_password("pw", "secret", out, form.size() + 1), nullptr);
  EXPECT_EQ(unrd_encode_crypto_password("pw", "secret", out, 20), nullptr) << "header too long";
  EXPECT_EQ(decode("pw", form, 6), "<null>") << "no room for the NUL";
  EXPECT_EQ(decode("pw", form, 7), "secret");
}

TEST_F(Kryptel, IterationAndPrfSetters) {
  const std::pair<unsigned, const char *> counts[] = {{9, "100"},     {10, "10"}, {10000, "10000"},
                                                      {10001, "100"}, {0, "100"}, {4000, "4000"}};
  for (auto [n, want] : counts) {
    unrd_set_pbkdf2_crypto_iteration(n);
    std::string form = encode("pw", "s");
    EXPECT_EQ(field(form, 2), want) << n;
    EXPECT_EQ(decode("pw", form), "s");
  }
  // A name is taken whole: an empty one or a prefix names no PRF, is
  // refused and selects the default, as any other unknown name does.
  const struct {
    const char *name;
    int result;
    const char *want;
  } prfs[] = {{"hmac-sha1", 0, "hmac-sha1"},         {nullptr, 0, "hmac-sha2-256"},
              {"hmac-sha2-512", 0, "hmac-sha2-512"}, {"md5", -1, "hmac-sha2-256"},
              {"hmac-sha1", 0, "hmac-sha1"},         {"", -1, "hmac-sha2-256"},
              {"hmac-sha1", 0, "hmac-sha1"},         {"h", -1, "hmac-sha2-256"},
              {"hmac-sha2", -1, "hmac-sha2-256"},    {"hmac-sha2-5", -1, "hmac-sha2-256"},
              {"hmac-sha2-256", 0, "hmac-sha2-256"}, {"hmac-sha1-extra", -1, "hmac-sha2-256"},
              {"HMAC-SHA1", -1, "hmac-sha2-256"}};
  for (auto [name, result, want] : prfs) {
    EXPECT_EQ(unrd_set_pbkdf2_crypto_prf(name), result) << (name ? name : "NULL");
    std::string form = encode("pw", "s");
    EXPECT_EQ(field(form, 1), want) << (name ? name : "NULL");
    EXPECT_EQ(decode("pw", form), "s");
  }
}

TEST_F(Kryptel, DecoderFieldRules) {
  std::string form = encode("pw", "secret");
  std::string pad = field(form, 3) + "==\n";
  const struct {
    std::string text;
    const char *want;
  } cases[] = {
      {with_field(form, 2, "0x64"), "secret"},
      {with_field(form, 2, "0144"), "secret"},
      {with_field(form, 2, "100x"), "<null>"},
      {with_field(form, 2, "0"), "<null>"},
      {with_field(form, 2, "99999999999"), "<null>"},
      {with_field(form, 2, ""), "<null>"},
      {with_field(form, 1, "hmac-sha2-2"), "<null>"}, // a prefix names no PRF
      {with_field(form, 1, "hmac-sha2"), "<null>"},
      {with_field(form, 1, ""), "<null>"},
      {with_field(form, 1, "hmac-sha2-256 "), "<null>"},
      {with_field(form, 1, "md5"), "<null>"},
      {with_field(form, 1, std::string(81, 'h')), "<null>"},
      {with_field(form, 0, "aes128-gcm"), "<null>"},
      {with_field(form, 3, pad), "secret"}, // "=" and line end
      {with_field(form, 6, " " + field(form, 6).insert(4, "\n") + "="), "secret"},
      {with_field(form, 5, "AAAAAAAAAAAAAAAAAAAAAA"), "<null>"},    // tag mismatch
      {with_field(form, 6, field(form, 6).substr(0, 4)), "<null>"}, // cut ciphertext
      {form.substr(0, form.rfind('$')), "<null>"},
      {"aes256-gcm", "<null>"},
      {"", "<null>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decode("pw", c.text), c.want) << c.text;
}

TEST_F(Kryptel, SettingsComeFromTheDatabaseOnceAtTheFirstEncoding) {
  spit(root / "dax", "system master-password iteration-count 1000\n"
                     "system master-password pseudorandom-function hmac-sha2-512\n");
  unrd_set_pbkdf2_crypto_iteration(50); // replaced by the configured value
  std::string form = encode("pw", "s");
  EXPECT_EQ(field(form, 1), "hmac-sha2-512");
  EXPECT_EQ(field(form, 2), "1000");
  spit(root / "dax", "system master-password iteration-count 2000\n");
  EXPECT_EQ(field(encode("pw", "s"), 2), "1000") << "read once";
  unrd_set_pbkdf2_crypto_iteration(500);
  EXPECT_EQ(field(encode("pw", "s"), 2), "500") << "later settings win";
  EXPECT_FALSE(logged("dax_")) << log();
}

// A configured PRF is taken by its whole name; one that names none is not
// used.
TEST_F(Kryptel, ConfiguredPrfByItsWholeName) {
  for (const char *name : {"hmac-sha1", "h", "hmac-sha2", "hmac-sha2-51"}) {
    SCOPED_TRACE(name);
    kryptel_ut_reset();
    fs::remove(root / "syslog");
    spit(root / "dax", std::string("system master-password pseudorandom-function ") + name + "\n");
    bool known = std::string(name) == "hmac-sha1";
    EXPECT_EQ(field(encode("pw", "s"), 1), known ? "hmac-sha1" : "hmac-sha2-256");
    EXPECT_EQ(logged("pseudorandom-function names no PRF, using hmac-sha2-256"), !known) << log();
  }
}

// A configured count the decoder would refuse is not used for encoding.
TEST_F(Kryptel, ConfiguredIterationCountOutsideTheDecoderBound) {
  for (const char *count : {"20000000", "10000001", "0"}) {
    SCOPED_TRACE(count);
    kryptel_ut_reset();
    fs::remove(root / "syslog");
    spit(root / "dax", std::string("system master-password iteration-count ") + count + "\n");
    std::string form = encode("pw", "s");
    EXPECT_EQ(field(form, 2), "100");
    EXPECT_EQ(decode("pw", form), "s");
    EXPECT_TRUE(logged(std::string("iteration-count ") + count + " out of range")) << log();
  }
}

TEST_F(Kryptel, DatabaseFailureTexts) {
  const struct {
    std::string db;
    int simulate;
    const char *count; // iteration field of the first form
    const char *logged;
  } cases[] = {
      {"open-error database IS ALREADY open\nsystem master-password iteration-count 20\n"
       "close-error Busy\n",
       0, "20", nullptr},
      {"open-error Locked\nsystem master-password iteration-count 20\n", 0, "100",
       "3|problem with dax_open_db:Locked"},
      // Already open: the database the host holds (last read with 20) answers.
      {"system master-password iteration-count 40\n", 1, "20", nullptr},
      {"close-error Busy\nsystem master-password iteration-count 30\n", 0, "30",
       "3|issue:Busy calling dax_close_db"},
      {"system master-password iteration-count 40\n", 2, "100",
       "3|problem with dax_open_db:Unspecified condition"},
      {"system other iteration-count 40\n", 0, "100", nullptr},
  };
  for (const auto &c : cases) {
    kryptel_ut_reset();
    fs::remove(root / "syslog");
    spit(root / "dax", c.db);
    if (c.simulate) unrd_ut_simulate_dbase_failure(c.simulate);
    EXPECT_EQ(field(encode("pw", "s"), 2), c.count) << c.db;
    if (c.logged)
      EXPECT_TRUE(logged(c.logged)) << log();
    else
      EXPECT_FALSE(logged("dax")) << log();
  }
}

TEST_F(Kryptel, FileSelection) {
  spit(committed(), "k=committed\n");
  EXPECT_EQ(file_master({"committed", "candidate"}), "committed");
  spit(candidate(), "k=candidate\n");
  EXPECT_EQ(file_master({"committed", "candidate"}), "candidate");

  // Decoding tries the candidate, then the committed password.
  std::string old_form = encode("committed", "s");
  char out[64];
  ASSERT_NE(unrd_decode_crypto(old_form.c_str(), out, sizeof out), nullptr);
  EXPECT_STREQ(out, "s");
  fs::remove(committed());
  EXPECT_EQ(unrd_decode_crypto(old_form.c_str(), out, sizeof out), nullptr);

  // The override replaces both files and has no fallback.
  spit(root / "override", "k=override\n");
  unrd_ut_override_password_path((root / "override").c_str());
  EXPECT_EQ(file_master({"override", "candidate"}), "override");
  fs::remove(root / "override");
  EXPECT_EQ(file_master({"candidate"}), "<null>");
}

TEST_F(Kryptel, FirstLineRules) {
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"name=abc\n", "abc"},
      {"x=a=b\n", "a=b"},
      {"=only\n", "only"},
      {"a=first\nb=second\n", "first"},
      {"a=xyz", "xyz"},
      {"noequals\n", "<null>"},
      {"\nk=second-line\n", "<null>"},
      {"", "<null>"},
      {"k=" + std::string(1022, 'p') + "\n", std::string(1022, 'p')},
      {"k=" + std::string(1023, 'p') + "\n", "<null>"}, // the line feed counts
      {"k=" + std::string(1023, 'p'), std::string(1023, 'p')},
      {"k=pw\r\n", "pw"}, // a line written with CRLF reads as without the CR
      {"k=a\rb\n", "a\rb"},
      {"k=pw\r", "pw\r"},
      {"k=\n", "<null>"}, // an empty master password is none
      {"k=", "<null>"},
      {"k=\r\n", "<null>"},
  };
  // Each as written, then wrapped with the bound key (where it can be).
  bind_key("mek");
  for (const auto &c : cases) {
    spit(committed(), c.content);
    EXPECT_EQ(file_master({c.want}), c.want) << c.content.substr(0, 40);
    tpm_encode_master_password(0);
    EXPECT_EQ(file_master({c.want}), c.want) << "wrapped: " << c.content.substr(0, 40);
  }
}

TEST_F(Kryptel, BindUnbindRollback) {
  EXPECT_EQ(rollback_mek(), 0);
  EXPECT_TRUE(logged("7|MEK OLD file not found. Cant restore MEK")) << log();
  EXPECT_EQ(tpm_bind_mek(nullptr, 3), -1);
  EXPECT_EQ(tpm_bind_mek("k", 0), -1);
  EXPECT_TRUE(logged("3|ERROR: Invalid master encryption password")) << log();

  bind_key("key-one");
  EXPECT_EQ(kryptel_ut_nounlink_calls(), 1);
  struct stat st;
  ASSERT_EQ(stat((root / "var/db/mek.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root / "var/db/mek-old.bin"));
  EXPECT_EQ(slurp(root / "var/db/mek.bin").find("key-one"), std::string::npos);
  EXPECT_EQ(unbind(), "key-one");
  EXPECT_EQ(unbind(7), "<fail>") << "exactly the key's length leaves no room for the NUL";
  EXPECT_TRUE(logged("3|ERROR: Buffer to short to hold unbinded mek info")) << log();
  EXPECT_EQ(unbind(8), "key-one");

  ASSERT_EQ(tpm_bind_mek("key-two", 7), 0);
  EXPECT_EQ(unbind(), "key-two");
  EXPECT_EQ(unbind(1055, 1), "key-one");
  ASSERT_EQ(stat((root / "var/db/mek-old.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed bind keeps both keys.
  setenv("TRUSTMOD_FAIL", "bind", 1);
  EXPECT_EQ(tpm_bind_mek("key-three", 9), -1);
  unsetenv("TRUSTMOD_FAIL");
  EXPECT_TRUE(logged("3|ERROR(7): MEK bind failed")) << log();
  EXPECT_EQ(unbind(), "key-two");
  EXPECT_EQ(unbind(1055, 1), "key-one");

  ASSERT_EQ(tpm_bind_mek("key-four", 8), 0);
  EXPECT_EQ(rollback_mek(), 0);
  EXPECT_EQ(unbind(), "key-two");
  EXPECT_FALSE(fs::exists(root / "var/db/mek-old.bin"));
}

TEST_F(Kryptel, UnbindFailures) {
  EXPECT_EQ(unbind(), "<fail>");
  EXPECT_TRUE(logged("ERROR: Failed to open " + (root / "var/db/mek.bin").string() + " file"));
  char one;
  EXPECT_EQ(tpm_unbind_mek(&one, 0, 0), -1);
  EXPECT_TRUE(logged("3|Error: Invalid buffer to save unbinded mek")) << log();
  bind_key("key-one");
  setenv("TRUSTMOD_FAIL", "unbind", 1);
  EXPECT_EQ(unbind(), "<fail>");
  EXPECT_TRUE(logged("3|ERROR(8): Error unbinding MEK info.. read_bytes:35, mbk:" +
                     (root / "var/db/mbk.bin").string()))
      << log();
  // A library that claims more than it wrote is not read past its answer.
  setenv("TRUSTMOD_FAIL", "long", 1);
  EXPECT_EQ(unbind(64), "<fail>");
  unsetenv("TRUSTMOD_FAIL");
  spit(root / "var/db/mek.bin", "");
  EXPECT_EQ(unbind(), "<fail>");
  EXPECT_TRUE(logged("ERROR: Failed to read " + (root / "var/db/mek.bin").string() + " file"));
}

TEST_F(Kryptel, MissingLibraryAndMissingSeventhFunction) {
  fs::remove(root / "usr/lib/libtrustmod.so");
  EXPECT_EQ(tpm_is_enabled(1), -1);
  EXPECT_EQ(tpm_bind_mek("k", 1), -1);
  EXPECT_TRUE(logged("3|initialize_tpm_crypto dlopen failed:")) << log();
  EXPECT_TRUE(logged("3|ERROR(-1): MEK bind failed")) << log();
  EXPECT_FALSE(fs::exists(root / "var/db/mek-old.bin"));
  EXPECT_FALSE(fs::exists(root / "var/db/mek.bin")) << "no empty key file is left behind";

  use_trustmod(TRUSTMOD_NOFW_SO);
  kryptel_ut_reset();
  EXPECT_EQ(tpm_is_enabled(1), 1) << "a later call loads the library";
  EXPECT_TRUE(logged("3|initialize_tpm_crypto: Failed to initialize tpm_get_fw_version:")) << log();
  EXPECT_EQ(tpm_get_fw_version(0, 0, 0, 0), -1);
  bind_key("k2");
  EXPECT_EQ(unbind(), "k2");

  use_trustmod(TRUSTMOD_SO);
  kryptel_ut_reset();
  uint32_t major = 0, minor = 0;
  EXPECT_EQ(tpm_get_fw_version((uintptr_t)&major, (uintptr_t)&minor, 0, 0), 0);
  EXPECT_EQ(major * 10 + minor, 12u);
}

TEST_F(Kryptel, WrappedMasterPasswordFile) {
  spit(committed(), "master=pw\n");
  EXPECT_EQ(tpm_encode_master_password(0), -1) << "no key bound yet";
  EXPECT_EQ(slurp(committed()), "master=pw\n") << "a failed wrap keeps the file";
  bind_key("mek-1");
  char out[1100];
  EXPECT_EQ(tpm_decode_master_password(out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "master=pw\n") << "a plain file is given back with its line feed";
  EXPECT_TRUE(logged("4|WARNING: Master password decode is requested when data is not in "
                     "encryped format"));

  std::string form = encode("pw", "secret");
  ASSERT_EQ(tpm_encode_master_password(0), 0) << log();
  std::string wrapped = slurp(committed());
  EXPECT_EQ(wrapped.substr(0, 3), "$8$");
  EXPECT_EQ(wrapped.find('\n'), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(committed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged("7|TPM: Successfully encrypted master password"));
  EXPECT_EQ(file_master({"pw"}), "pw");
  char plain[64];
  ASSERT_NE(unrd_decode_crypto(form.c_str(), plain, sizeof plain), nullptr);
  EXPECT_STREQ(plain, "secret");
  EXPECT_EQ(tpm_decode_master_password(out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "master=pw");

  EXPECT_EQ(tpm_encode_master_password(0), -1) << "already wrapped";
  EXPECT_TRUE(logged("3|ERROR: Data to encode is already in encrypted format"));
  // A new key: the file is rewrapped with the old one's help.
  ASSERT_EQ(tpm_bind_mek("mek-2", 5), 0);
  EXPECT_EQ(file_master({"pw"}), "<null>") << "the new key cannot unwrap the file yet";
  ASSERT_EQ(tpm_encode_master_password(1), 0) << log();
  EXPECT_EQ(file_master({"pw"}), "pw");

  // Without the key file, the wrapped line is searched for "=" as it is.
  fs::remove(root / "var/db/mek.bin");
  EXPECT_EQ(file_master({"pw"}), "<null>");
  fs::remove(committed());
  EXPECT_EQ(tpm_encode_master_password(0), 0);
  EXPECT_TRUE(logged("3|TPM: Master password file does not exist"));
  EXPECT_EQ(tpm_decode_master_password(out, sizeof out, 0), -1);
}

// Every key file the library writes is a new file: a hard link planted at
// its path (or a symbolic link at the password file) leaves the file it
// points to as it was.
TEST_F(Kryptel, KeyFilesNeverWriteThroughALink) {
  const struct {
    const char *what;
    const char *file; // below the test root
    bool symlink;
    int (*write)();
  } cases[] = {
      {"bind", "var/db/mek.bin", false, [] { return tpm_bind_mek("key-new", 7); }},
      {"copy for a bind", "var/db/mek-old.bin", false, [] { return tpm_bind_mek("key-new", 7); }},
      {"rollback", "var/db/mek.bin", false, [] { return rollback_mek(); }},
      {"wrapped password", "config/unrd-master-password.txt", false,
       [] { return tpm_encode_master_password(0); }},
      {"wrapped password", "config/unrd-master-password.txt", true,
       [] { return tpm_encode_master_password(0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.symlink ? " (symbolic link)" : " (hard link)"));
    fs::remove_all(root / "var/db");
    fs::remove_all(root / "config");
    fs::create_directories(root / "var/db");
    bind_key("key-one");
    ASSERT_EQ(tpm_bind_mek("key-two", 7), 0) << "mek-old.bin now holds key-one";
    if (strcmp(c.what, "copy for a bind") == 0) fs::remove(root / c.file);
    fs::path victim = root / "victim";
    spit(victim, "master=pw\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    fs::path at = root / c.file;
    fs::create_directories(at.parent_path());
    fs::remove(at);
    if (c.symlink)
      fs::create_symlink(victim, at);
    else
      fs::create_hard_link(victim, at);

    EXPECT_EQ(c.write(), 0) << log();
    EXPECT_EQ(slurp(victim), "master=pw\n");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u) << "the link at the path was replaced";
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(slurp(at), "master=pw\n");
    for (const auto &e : fs::directory_iterator(at.parent_path()))
      EXPECT_EQ(e.path().string().find(".bin."), std::string::npos) << "left over: " << e.path();
  }
}

// Only a regular file is a key file: a FIFO fails at once instead of
// blocking the read, a symbolic link is not followed.
TEST_F(Kryptel, KeyPathsThatAreNoRegularFile) {
  bind_key("key-one");
  fs::path mek = root / "var/db/mek.bin", mbk = root / "var/db/mbk.bin";
  fs::path saved = root / "saved.bin", other = root / "other.bin";
  fs::rename(mek, saved);
  alarm(10); // a blocking open ends the test instead of hanging it
  ASSERT_EQ(mkfifo(mek.c_str(), 0600), 0);
  EXPECT_EQ(unbind(), "<fail>");
  EXPECT_EQ(tpm_bind_mek("key-two", 7), -1);
  fs::remove(mek);
  fs::create_symlink(saved, mek);
  EXPECT_EQ(unbind(), "<fail>");
  alarm(0);
  fs::remove(mek);
  fs::rename(saved, mek);
  EXPECT_EQ(unbind(), "key-one");

  // The stand-in's bind key: a link there is no key, and is not bound with.
  fs::rename(mbk, other);
  fs::create_symlink(other, mbk);
  EXPECT_NE(tpm_create_bindkey(0), 0);
  EXPECT_EQ(unbind(), "<fail>");
  EXPECT_EQ(tpm_bind_mek("key-two", 7), -1);
  fs::remove(mbk);
  ASSERT_EQ(mkfifo(mbk.c_str(), 0600), 0);
  alarm(10);
  EXPECT_NE(tpm_create_bindkey(0), 0);
  EXPECT_EQ(unbind(), "<fail>");

  // The master-password file is read the same way.
  fs::remove(committed());
  ASSERT_EQ(mkfifo(committed().c_str(), 0600), 0);
  EXPECT_EQ(file_master({"pw"}), "<null>");
  char out[64];
  EXPECT_EQ(tpm_decode_master_password(out, sizeof out, 0), -1);
  EXPECT_EQ(tpm_encode_master_password(0), -1);
  alarm(0);
}

// A key or password write killed at any of its system calls leaves the old
// or the new file; a temporary named only for the rename, or the old key
// kept aside while a bind replaces it, goes with the next write, so no copy
// of an old key outlives it.
TEST_F(Kryptel, KeyWritesKilledAtEachSystemCall) {
  fs::path db = root / "var/db";
  std::string old_key; // mek-old.bin as the write finds it
  auto reset = [&] {
    fs::remove_all(db);
    fs::create_directories(db);
    spit(committed(), "master=pw\n");
    bind_key("key-one");
    ASSERT_EQ(tpm_bind_mek("key-two", 7), 0);
    old_key = slurp(db / "mek-old.bin");
  };
  // Files beside the known ones; each must be a temporary of a known name.
  // Answers how many, and how many of them are the old key kept aside.
  auto extra = [&](const fs::path &dir, std::set<std::string> known) {
    std::pair<int, int> n{0, 0};
    for (const auto &e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (known.count(name)) continue;
      n.first++;
      n.second += name.rfind("mek-old.bin.", 0) == 0 && slurp(e.path()) == old_key;
      EXPECT_TRUE(name.size() > 7 && known.count(name.substr(0, name.size() - 7))) << name;
    }
    return n;
  };
  const std::set<std::string> keys{"mbk.bin", "mek.bin", "mek-old.bin"};
  const std::set<std::string> config{"unrd-master-password.txt"};
  const struct {
    const char *what;
    int (*write)();
    std::set<std::string> known;
    std::set<std::string> old_keys; // what mek-old.bin may hold after the kill
    size_t files;                   // files written, each replaced through one rename
  } cases[] = {
      {"bind", [] { return tpm_bind_mek("key-three", 9); }, keys, {"key-one", "key-two"}, 2},
      {"rollback", [] { return rollback_mek(); }, keys, {"key-one", "<fail>"}, 0},
      {"password", [] { return tpm_encode_master_password(0); }, config, {"key-one"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    size_t leftovers = 0;
    fs::path dir = c.known == config ? committed().parent_path() : db;
    int stops = quarn::test::kill_at_each_syscall(
        [&] { c.write(); },
        [&](int n) {
          SCOPED_TRACE(n);
          std::string key = unbind();
          EXPECT_TRUE(key == "key-one" || key == "key-two" || key == "key-three") << key;
          EXPECT_TRUE(c.old_keys.count(unbind(1055, 1))) << unbind(1055, 1);
          std::string pw = slurp(committed());
          EXPECT_TRUE(pw == "master=pw\n" || pw.compare(0, 3, "$8$") == 0) << pw;
          auto [left, aside] = extra(dir, c.known);
          if (left) {
            leftovers += left > aside;
            EXPECT_LE(left - aside, 1);
            EXPECT_LE(aside, 1);
            c.write(); // the next write removes it
            EXPECT_EQ(extra(dir, c.known).first, 0);
          }
          reset();
        });
    if (stops < 0) GTEST_SKIP() << "no tracing here";
    EXPECT_GT(stops, 10);
    // Only between naming a temporary and its rename (the link, the close
    // and the rename): a few stops a file.
    EXPECT_LE(leftovers, 5 * c.files);
  }
}

// What is at each path of the key and password folders: "absent" is never
// listed; a regular file by its bytes, anything else by its kind.
using FileStates = std::map<std::string, std::string>;

FileStates file_states(const fs::path &root) {
  FileStates m;
  for (const char *dir : {"var/db", "config"}) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root / dir, ec)) {
      std::string name = std::string(dir) + "/" + e.path().filename().string();
      fs::file_status st = fs::symlink_status(e.path());
      if (fs::is_regular_file(st))
        m[name] = "file:" + slurp(e.path());
      else if (fs::is_symlink(st))
        m[name] = "link:" + fs::read_symlink(e.path()).string();
      else
        m[name] = fs::is_fifo(st) ? "fifo" : "other";
    }
  }
  return m;
}

// The paths whose state differs, for a readable failure ("" when none).
std::string changes(const FileStates &want, const FileStates &got) {
  std::string out;
  for (const auto &[name, state] : want) {
    auto it = got.find(name);
    if (it == got.end())
      out += name + " gone; ";
    else if (it->second != state)
      out += name + " changed; ";
  }
  for (const auto &[name, state] : got)
    if (!want.count(name)) out += name + " new; ";
  return out;
}

// The TPM stand-in's bind key, killed while it is made: none, or a whole one.
TEST_F(Kryptel, BindKeyCreationKilledAtEachSystemCall) {
  fs::path db = root / "var/db";
  int stops =
      quarn::test::kill_at_each_syscall([] { tpm_create_bindkey(0); },
                                        [&](int n) {
                                          SCOPED_TRACE(n);
                                          FileStates now = file_states(root);
                                          if (now.count("var/db/mbk.bin")) {
                                            EXPECT_EQ(now["var/db/mbk.bin"].size(), 5u + 32u)
                                                << "a whole key";
                                            now.erase("var/db/mbk.bin");
                                          }
                                          EXPECT_EQ(changes({}, now), "");
                                          fs::remove_all(db);
                                          fs::create_directories(db);
                                        });
  if (stops < 0) GTEST_SKIP() << "no tracing here";
  EXPECT_GT(stops, 4);
}

// The state of a bind, rollback, unbind, bind-key creation or password
// write, and what its success leaves.
struct KeyOp {
  const char *what;
  // From an empty test root: the files before the operation.
  void (*setup)(Kryptel &);
  int (*run)();
  // What success leaves, given the files before; checks what it cannot list
  // (a key that must unbind) and drops that path from after.
  FileStates (*success)(Kryptel &, const FileStates &before, FileStates &after);
};

void plain_password(Kryptel &t, bool wrapped) {
  spit(t.committed(), "master=pw\n");
  t.bind_key("key-one");
  if (wrapped) {
    ASSERT_EQ(tpm_encode_master_password(0), 0);
  }
  ASSERT_EQ(tpm_bind_mek("key-two", 7), 0) << "mek-old.bin now holds key-one";
}

const KeyOp kKeyOps[] = {
    {"bind over a previous key", [](Kryptel &t) { plain_password(t, false); },
     [] { return tpm_bind_mek("key-three", 9); },
     [](Kryptel &t, const FileStates &before, FileStates &after) {
       EXPECT_EQ(t.unbind(), "key-three");
       after.erase("var/db/mek.bin");
       FileStates want = before;
       want["var/db/mek-old.bin"] = before.at("var/db/mek.bin");
       want.erase("var/db/mek.bin");
       return want;
     }},
    {"bind over a previous key, the master password under the current one",
     [](Kryptel &t) {
       plain_password(t, true);
       ASSERT_EQ(tpm_encode_master_password(1), 0);
     },
     [] { return tpm_bind_mek("key-three", 9); },
     [](Kryptel &t, const FileStates &before, FileStates &after) {
       EXPECT_EQ(t.unbind(), "key-three");
       char out[1100];
       EXPECT_EQ(tpm_decode_master_password(out, sizeof out, 1), 0) << "under the old key now";
       EXPECT_STREQ(out, "master=pw");
       after.erase("var/db/mek.bin");
       FileStates want = before;
       want["var/db/mek-old.bin"] = before.at("var/db/mek.bin");
       want.erase("var/db/mek.bin");
       return want;
     }},
    {"first bind", [](Kryptel &) { ASSERT_EQ(tpm_create_bindkey(0), 0); },
     [] { return tpm_bind_mek("key-three", 9); },
     [](Kryptel &t, const FileStates &before, FileStates &after) {
       EXPECT_EQ(t.unbind(), "key-three");
       after.erase("var/db/mek.bin");
       return before;
     }},
    {"rollback", [](Kryptel &t) { plain_password(t, false); }, [] { return rollback_mek(); },
     [](Kryptel &, const FileStates &before, FileStates &) {
       FileStates want = before;
       want["var/db/mek.bin"] = before.at("var/db/mek-old.bin");
       want.erase("var/db/mek-old.bin");
       return want;
     }},
    {"rollback, the master password under the old key", [](Kryptel &t) { plain_password(t, true); },
     [] { return rollback_mek(); },
     [](Kryptel &t, const FileStates &before, FileStates &) {
       EXPECT_EQ(t.file_master({"pw"}), "pw");
       FileStates want = before;
       want["var/db/mek.bin"] = before.at("var/db/mek-old.bin");
       want.erase("var/db/mek-old.bin");
       return want;
     }},
    {"unbind of the old key", [](Kryptel &t) { plain_password(t, false); },
     [] {
       char out[64];
       return tpm_unbind_mek(out, sizeof out, 1);
     },
     [](Kryptel &, const FileStates &before, FileStates &) { return before; }},
    {"bind-key creation", [](Kryptel &) {}, [] { return tpm_create_bindkey(0); },
     [](Kryptel &, const FileStates &before, FileStates &after) {
       EXPECT_EQ(after["var/db/mbk.bin"].size(), 5u + 32u) << "a whole key";
       after.erase("var/db/mbk.bin");
       return before;
     }},
    {"password wrap", [](Kryptel &t) { plain_password(t, false); },
     [] { return tpm_encode_master_password(0); },
     [](Kryptel &t, const FileStates &before, FileStates &after) {
       EXPECT_EQ(after["config/unrd-master-password.txt"].substr(0, 8), "file:$8$");
       EXPECT_EQ(t.file_master({"pw"}), "pw");
       after.erase("config/unrd-master-password.txt");
       FileStates want = before;
       want.erase("config/unrd-master-password.txt");
       return want;
     }},
    {"password rewrap with the old key", [](Kryptel &t) { plain_password(t, true); },
     [] { return tpm_encode_master_password(1); },
     [](Kryptel &t, const FileStates &before, FileStates &after) {
       EXPECT_EQ(t.file_master({"pw"}), "pw");
       after.erase("config/unrd-master-password.txt");
       FileStates want = before;
       want.erase("config/unrd-master-password.txt");
       return want;
     }},
};

// The issue as it was met: with mek.bin and mek-old.bin in place, a bind
// that fails keeps both, and the key before them stays the old one.
TEST_F(Kryptel, FailedBindKeepsEveryKeyFile) {
  const struct {
    const char *what;
    void (*spoil)(const fs::path &root);
  } cases[] = {
      {"bind key missing", [](const fs::path &r) { fs::remove(r / "var/db/mbk.bin"); }},
      {"FIFO at mbk.bin",
       [](const fs::path &r) {
         fs::remove(r / "var/db/mbk.bin");
         ASSERT_EQ(mkfifo((r / "var/db/mbk.bin").c_str(), 0600), 0);
       }},
      {"TPM refuses", [](const fs::path &) { setenv("TRUSTMOD_FAIL", "bind", 1); }},
      {"no TPM library", [](const fs::path &r) { fs::remove(r / "usr/lib/libtrustmod.so"); }},
      {"link at mek-old.bin",
       [](const fs::path &r) {
         fs::rename(r / "var/db/mek-old.bin", r / "elsewhere");
         fs::create_symlink(r / "elsewhere", r / "var/db/mek-old.bin");
       }},
      {"FIFO at mek.bin",
       [](const fs::path &r) {
         fs::remove(r / "var/db/mek.bin");
         ASSERT_EQ(mkfifo((r / "var/db/mek.bin").c_str(), 0600), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "var/db");
    fs::remove_all(root / "config");
    fs::create_directories(root / "var/db");
    use_trustmod(TRUSTMOD_SO);
    kryptel_ut_reset();
    plain_password(*this, true);
    std::string bind_key_bytes = slurp(root / "var/db/mbk.bin");
    c.spoil(root);
    kryptel_ut_reset(); // the library is loaded afresh
    FileStates before = file_states(root);
    alarm(10);
    EXPECT_EQ(tpm_bind_mek("key-three", 9), -1);
    alarm(0);
    EXPECT_EQ(changes(before, file_states(root)), "");
    // With the bind key and the TPM back, the keys unbind as before.
    unsetenv("TRUSTMOD_FAIL");
    use_trustmod(TRUSTMOD_SO);
    fs::remove(root / "var/db/mbk.bin");
    spit(root / "var/db/mbk.bin", bind_key_bytes);
    if (fs::is_regular_file(fs::symlink_status(root / "var/db/mek-old.bin"))) {
      EXPECT_EQ(unbind(1055, 1), "key-one");
    }
    if (fs::is_regular_file(fs::symlink_status(root / "var/db/mek.bin"))) {
      EXPECT_EQ(unbind(), "key-two");
    }
  }
}

// Each key operation with each of its secret buffers and each of its file
// system calls failing in turn: either it fails and every file in the key
// and password folders is as it was, byte for byte, or it succeeds with
// exactly what success leaves.
TEST_F(Kryptel, KeyOperationsFailedAtEachStep) {
  bool traced = true;
  for (const KeyOp &op : kKeyOps) {
    SCOPED_TRACE(op.what);
    FileStates before;
    auto reset = [&] {
      fs::remove_all(root / "var/db");
      fs::remove_all(root / "config");
      fs::create_directories(root / "var/db");
      fs::create_directories(root / "config");
      op.setup(*this);
      before = file_states(root);
    };
    int failed = 0;
    auto verify = [&](int rc, bool aside_may_stay) {
      FileStates after = file_states(root);
      // The old key's second name, kept while a bind replaces it, stays
      // when its removal fails; the next write removes it.
      if (aside_may_stay && rc == 0)
        std::erase_if(after, [](const auto &e) {
          return e.first.size() == 25 && e.first.rfind("var/db/mek-old.bin.", 0) == 0;
        });
      FileStates want = rc == 0 ? op.success(*this, before, after) : before;
      EXPECT_EQ(changes(want, after), "") << (rc == 0 ? "succeeded" : "failed");
      failed += rc != 0;
      reset();
    };

    reset();
    for (int k = 1;; k++) {
      SCOPED_TRACE("secret buffer " + std::to_string(k) + " not given");
      g_track = Tracker{};
      g_track.fail_at = k;
      kryptel_ut_set_allocator(track_alloc, track_free);
      int rc = op.run();
      kryptel_ut_set_allocator(nullptr, nullptr);
      if (g_track.allocs < k) break;
      verify(rc, false);
    }
    reset();
    int calls = quarn::test::fail_at_each_syscall(op.run, EIO, [&](int n, long call, int rc) {
      SCOPED_TRACE("file call " + std::to_string(n) + " (" + quarn::test::file_syscalls().at(call) +
                   ") failed");
      ASSERT_NE(rc, -1) << "the operation did not return";
      verify(rc, call == SYS_unlink);
    });
    if (calls < 0) {
      traced = false;
      continue;
    }
    EXPECT_GE(calls, 3);
    EXPECT_GT(failed, 0);
  }
  if (!traced) GTEST_SKIP() << "no tracing here: file calls not failed";
}

// The master password as a key rotation leaves it: "plain", "absent", or
// the key files it decodes under ("mek", "old", "both"; "LOST" for none);
// with what the key files hold ("none", "key", "same" for an old key equal
// to the current one, "bad" for one that does not unbind).
std::string rotation_shape(Kryptel &t) {
  auto key = [&](const char *file, int old) -> std::string {
    if (!fs::exists(fs::symlink_status(t.root / "var/db" / file))) return "";
    std::string k = t.unbind(1055, old);
    return k == "<fail>" ? "bad" : k;
  };
  std::string cur = key("mek.bin", 0), old = key("mek-old.bin", 1);
  std::string pw = "absent";
  if (fs::exists(t.committed())) {
    std::string line = slurp(t.committed());
    auto under = [&](int use_old) {
      char out[1100];
      return tpm_decode_master_password(out, sizeof out, use_old) == 0 &&
             (strcmp(out, "master=pw") == 0 || strcmp(out, "master=pw\n") == 0);
    };
    if (line.compare(0, 3, "$8$") != 0)
      pw = line == "master=pw\n" ? "plain" : "garbled";
    else
      pw = under(0) ? (under(1) ? "both" : "mek") : under(1) ? "old" : "LOST";
  }
  auto label = [&](const std::string &k, bool second) -> std::string {
    if (k.empty() || k == "bad") return k.empty() ? "none" : k;
    return second && k == cur ? "same" : "key";
  };
  return "mek:" + label(cur, false) + " old:" + label(old, true) + " pw:" + pw;
}

// Bind, rollback and the master-password wrap refuse, with a clear error
// and every file as it was, what would remove the only key the master
// password decodes under.
TEST_F(Kryptel, KeyOperationsKeepTheMasterPasswordsKey) {
  const struct {
    const char *what;
    std::vector<std::function<int()>> steps; // each must succeed
    std::function<int()> last;
    std::string log;   // "" when the last step succeeds
    std::string shape; // after the last step
  } cases[] = {
      {"rollback after the rewrap",
       {[] { return tpm_bind_mek("K1", 2); }, [] { return tpm_encode_master_password(1); }},
       rollback_mek,
       "3|TPM ERROR: Master password is wrapped only with " + (root / "var/db/mek.bin").string() +
           ", which this would remove; MEK files not changed",
       "mek:key old:key pw:mek"},
      {"a second bind before the rewrap",
       {[] { return tpm_bind_mek("K2", 2); }},
       [] { return tpm_bind_mek("K3", 2); },
       "3|TPM ERROR: Master password is wrapped only with " +
           (root / "var/db/mek-old.bin").string() +
           ", which this would remove; MEK files not changed",
       "mek:key old:key pw:old"},
      {"rollback before the rewrap",
       {[] { return tpm_bind_mek("K1", 2); }},
       rollback_mek,
       "",
       "mek:key old:none pw:mek"},
      {"bind after the rewrap",
       {[] { return tpm_bind_mek("K1", 2); }, [] { return tpm_encode_master_password(1); }},
       [] { return tpm_bind_mek("K2", 2); },
       "",
       "mek:key old:key pw:old"},
      {"a master password under neither key",
       {[] { return tpm_bind_mek("K1", 2); },
        [this] {
          // A wrapped line that no key decodes (a file wrapped with a key since lost).
          spit(committed(), "$8$aes256-gcm$hmac-sha2-256$100$AAAA$AAAA$AAAA$AAAA");
          return 0;
        }},
       [] { return tpm_bind_mek("K3", 2); },
       "3|TPM ERROR: Cannot tell which MEK the master password is wrapped with; MEK files not "
       "changed",
       "mek:key old:key pw:LOST"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "var/db");
    fs::create_directories(root / "var/db");
    fs::remove(root / "syslog");
    spit(committed(), "master=pw\n");
    bind_key("K0");
    ASSERT_EQ(tpm_encode_master_password(0), 0) << log();
    for (const auto &step : c.steps)
      ASSERT_EQ(step(), 0) << log();
    FileStates before = file_states(root);
    EXPECT_EQ(c.last(), c.log.empty() ? 0 : -1) << log();
    EXPECT_EQ(rotation_shape(*this), c.shape);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << log();
      EXPECT_EQ(changes(before, file_states(root)), "");
    }
  }
}

// Every key rotation keeps the master password readable: from one or two
// keys with the master password plain or wrapped with either, each bind
// (a new key each time), rollback and master-password wrap (with and
// without the old key) is run whole and killed after each of its file
// changes, and again from every state that leaves, four steps deep; the
// operation of the parameter is also failed at each of its file calls.
// After each, the master password decodes under mek.bin or mek-old.bin, and
// a step that failed left every file as it was. The keys' own names do not
// steer the operations, so a state is its shape.
class KeyRotation : public Kryptel, public ::testing::WithParamInterface<int> {};

TEST_P(KeyRotation, NeverLosesTheMasterPasswordsKey) {
  static int next_key;
  const struct {
    const char *what;
    int (*run)();
  } ops[] = {
      {"bind",
       [] {
         std::string k = "key-" + std::to_string(next_key);
         return tpm_bind_mek(k.c_str(), k.size());
       }},
      {"rollback", rollback_mek},
      {"encode-master", [] { return tpm_encode_master_password(0); }},
      {"encode-master --old", [] { return tpm_encode_master_password(1); }},
  };
  const struct {
    const char *what;
    std::vector<std::function<int()>> steps;
  } starts[] = {
      {"one key, plain", {}},
      {"one key, wrapped", {[] { return tpm_encode_master_password(0); }}},
      {"two keys, wrapped with the current one",
       {[] { return tpm_bind_mek("key-b", 5); }, [] { return tpm_encode_master_password(1); }}},
      {"two keys, wrapped with the old one",
       {[] { return tpm_encode_master_password(0); }, [] { return tpm_bind_mek("key-b", 5); }}},
  };
  auto restore = [&](const FileStates &files) {
    for (const char *dir : {"var/db", "config"})
      for (const auto &e : fs::directory_iterator(root / dir))
        fs::remove(e.path());
    for (const auto &[name, state] : files)
      spit(root / name, state.substr(5)); // "file:" bytes
  };
  // Temporaries a killed write leaves (a known name and 7 characters) go
  // with the next write; what counts is the files at the key paths.
  auto at_paths = [&] {
    FileStates now = file_states(root);
    std::erase_if(now, [](const auto &e) {
      return e.first != "var/db/mbk.bin" && e.first != "var/db/mek.bin" &&
             e.first != "var/db/mek-old.bin" && e.first != "config/unrd-master-password.txt";
    });
    return now;
  };

  std::map<std::string, FileStates> seen;        // shape -> files that have it
  std::vector<std::pair<std::string, int>> todo; // shape, steps taken
  auto reached = [&](const std::string &how, int depth) {
    std::string shape = rotation_shape(*this);
    EXPECT_EQ(shape.find("pw:LOST"), std::string::npos) << how << " -> " << shape;
    EXPECT_EQ(shape.find("pw:garbled"), std::string::npos) << how << " -> " << shape;
    if (seen.emplace(shape, at_paths()).second) todo.emplace_back(shape, depth);
  };
  for (const auto &s : starts) {
    fs::remove_all(root / "var/db");
    fs::remove_all(root / "config");
    fs::create_directories(root / "var/db");
    spit(committed(), "master=pw\n");
    bind_key("key-a");
    for (const auto &step : s.steps)
      ASSERT_EQ(step(), 0) << s.what << log();
    reached(s.what, 0);
  }
  bool traced = true;
  for (size_t i = 0; i < todo.size(); i++) {
    auto [from, depth] = todo[i];
    if (depth >= 4) continue;
    const FileStates files = seen.at(from);
    for (const auto &op : ops) {
      std::string how = from + " | " + op.what;
      auto failed_changed_nothing = [&](int rc, const std::string &at) {
        if (rc != 0) {
          EXPECT_EQ(changes(files, at_paths()), "") << how << at;
        }
      };
      restore(files);
      next_key++;
      failed_changed_nothing(op.run(), "");
      reached(how, depth + 1);

      restore(files);
      int stops = quarn::test::kill_after_each_file_change(op.run, [&](int n) {
        reached(how + " killed after file change " + std::to_string(n), depth + 1);
        restore(files);
        next_key++;
      });
      if (&op - ops != GetParam()) {
        traced = traced && stops >= 0;
        continue;
      }
      restore(files);
      int calls = quarn::test::fail_at_each_syscall(op.run, EIO, [&](int n, long call, int rc) {
        std::string at = " failed at file call " + std::to_string(n) + " (" +
                         quarn::test::file_syscalls().at(call) + ")";
        ASSERT_NE(rc, -1) << how << at << ": the operation did not return";
        failed_changed_nothing(rc, at);
        reached(how + at, depth + 1);
        restore(files);
        next_key++;
      });
      traced = traced && stops >= 0 && calls >= 0;
    }
  }
  // The rotation as the issue met it stays in reach: a pending rewrap.
  EXPECT_TRUE(seen.count("mek:key old:key pw:old"));
  EXPECT_TRUE(seen.count("mek:key old:same pw:both")) << "a bind killed while copying the key";
  if (!traced) GTEST_SKIP() << "no tracing here: system calls not interrupted";
}
INSTANTIATE_TEST_SUITE_P(FailedOp, KeyRotation, ::testing::Range(0, 4));

TEST_F(Kryptel, DataWrapping) {
  char out[512];
  EXPECT_EQ(tpm_encode_data_with_mek(nullptr, out, sizeof out), -1);
  EXPECT_EQ(tpm_encode_data_with_mek("$8no-dollar", out, sizeof out), -1);
  EXPECT_TRUE(logged("3|ERROR: Data to encode is already in encrypted format"));
  EXPECT_EQ(tpm_encode_data_with_mek("data", out, sizeof out), -1);
  EXPECT_TRUE(logged("3|ERROR: Failed to retrieve MEK to encode data"));
  bind_key("mek");
  ASSERT_EQ(tpm_encode_data_with_mek("data", out, sizeof out), 0);
  EXPECT_EQ(std::string(out).substr(0, 14), "$8$aes256-gcm$");
  char back[64];
  ASSERT_EQ(tpm_decode_data_with_mek(out, back, sizeof back, 0), 0);
  EXPECT_STREQ(back, "data");
  EXPECT_EQ(decode("mek", out + 3), "data") << "the key is the password of the form";
  EXPECT_EQ(tpm_decode_data_with_mek("$9$abc", back, sizeof back, 0), -1);
  EXPECT_TRUE(logged("3|ERROR: Data to decode is not in encrypted format"));
  EXPECT_EQ(tpm_decode_data_with_mek(out, back, sizeof back, 1), -1) << "no old key";
  EXPECT_TRUE(logged("3|ERROR: Failed to retrieve MEK to decode data"));
  // Too small for the keyed form: the host's reversible fallback is refused.
  EXPECT_EQ(tpm_encode_data_with_mek("data", out, 40), -1);
  EXPECT_TRUE(logged("3|ERROR: Failed to encode data stream"));
}

TEST_F(Kryptel, SecretBuffersAreWipedAndAllocationFailuresReported) {
  kryptel_ut_set_allocator(track_alloc, track_free);
  spit(committed(), "master=pw\n");
  char out[1100];
  std::string form = unrd_encode_crypto("secret", out, sizeof out) ? out : "";
  ASSERT_FALSE(form.empty());
  ASSERT_NE(unrd_decode_crypto(form.c_str(), out, sizeof out), nullptr);
  EXPECT_EQ(decode("wrong", form), "<null>");
  bind_key("mek-1");
  ASSERT_EQ(tpm_bind_mek("mek-2", 5), 0);
  ASSERT_EQ(tpm_encode_master_password(1), 0) << log();
  ASSERT_NE(unrd_decode_crypto(form.c_str(), out, sizeof out), nullptr);
  EXPECT_EQ(unbind(5), "<fail>");
  EXPECT_EQ(rollback_mek(), -1) << "the master password is wrapped with the current key alone";
  EXPECT_GT(g_track.allocs, 20);
  EXPECT_EQ(g_track.allocs, g_track.frees);
  EXPECT_EQ(g_track.unwiped, 0);

  // The first secret buffer of a bind without a previous key is the bound one.
  fs::remove(root / "var/db/mek.bin");
  g_track = Tracker{};
  g_track.fail_at = 1;
  EXPECT_EQ(tpm_bind_mek("k", 1), -1);
  EXPECT_TRUE(logged("3|ERROR: Internal memory alloc failure")) << log();
  EXPECT_FALSE(logged("pw\n") || logged("mek-1") || logged("mek-2") || logged("secret")) << log();
}

} // namespace
