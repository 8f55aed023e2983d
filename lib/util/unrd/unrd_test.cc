// UNRD_TEST_MODE: 0 no library, 1 the fake library, 2 the fake without
// unrd_decode_crypto_password.
#include <quarn/unrd.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <quarn/test_reset.h>

namespace {

// Gives each test its own log file and a fresh library state, so that messages can be counted from
// zero.
class Unrd : public ::testing::Test {
protected:
  void SetUp() override {
    // Drops the library state kept from the previous test; the expected dlopen and dlsym message
    // counts rely on a first load happening inside the test.
    quarn_test_reset_all();
    log_ = testing::TempDir() + "unrd_syslog_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // A file left by an earlier run would add to the counts.
    remove(log_.c_str());
    setenv("QUARN_SYSLOG_FILE", log_.c_str(), 1);
    unsetenv("KRYPTEL_FAKE_FAIL");
  }
  void TearDown() override { unsetenv("QUARN_SYSLOG_FILE"); }
  // A file that was never created reads as "", which is how a test sees that nothing was logged.
  std::string Log() {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int Count(const std::string &what) {
    std::string l = Log();
    int n = 0;
    for (size_t p = l.find(what); p != std::string::npos; p = l.find(what, p + 1))
      n++;
    return n;
  }
  std::string log_;
};

// size is what the encoder is told and must not exceed the 512 bytes of buf. A NULL result becomes
// the text "NULL", so it can be compared like other results.
std::string Enc(const char *master, const char *plain, size_t size = 256) {
  char buf[512];
  char *r = unrd_encode_password(master, plain, buf, size);
  return r ? std::string(r) : "NULL";
}
std::string Dec(const char *master, const std::string &text) {
  char buf[512];
  char *r = unrd_decode_password(master, text.c_str(), buf, sizeof buf);
  return r ? std::string(r) : "NULL";
}

// RTLD_NOLOAD finds the library only when it is already in the process, so a test must encode or
// decode through it first. Going by the expectations below, slots 0 to 3 count encode, encode with
// master, decode and decode with master.
[[maybe_unused]] int *FakeCalls() {
  void *h = dlopen(UNRD_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  return h ? static_cast<int *>(dlsym(h, "kryptel_fake_calls")) : nullptr;
}

} // namespace

// The reversible form and binary data behave the same in every situation.
TEST_F(Unrd, ReversibleFormRoundTripsAndVaries) {
  std::set<std::string> seen;
  // The last text has bytes from 0x7f up, which would go wrong if char were shifted as a signed
  // value; the empty one encodes to just the leading characters.
  const char *texts[] = {"secret", "", "x", "p@ss w0rd;with$signs", "\x7f\x80\xff"};
  for (const char *t : texts) {
    // Repeated because the random first character selects the rows and the number of fillers, so
    // one round would cover a single layout.
    for (int i = 0; i < 20; i++) {
      char enc[128];
      ASSERT_NE(unrd_reversible_encode(t, enc, sizeof enc), nullptr);
      char dec[64];
      ASSERT_NE(unrd_reversible_decode(enc, dec, sizeof dec), nullptr) << enc;
      EXPECT_STREQ(dec, t);
      if (!strcmp(t, "secret")) seen.insert(enc);
      // ';' would end the text when decoding; the others are not in the alphabet either.
      EXPECT_EQ(strpbrk(enc, ";$\"' \\"), nullptr) << enc;
    }
  }
  EXPECT_GT(seen.size(), 1u); // random leading characters
}

TEST_F(Unrd, ReversibleDecodeRefusesDamage) {
  char enc[64], dec[64];
  ASSERT_NE(unrd_reversible_encode("abc", enc, sizeof enc), nullptr);
  std::string e = enc;
  // ';' ends the text.
  ASSERT_NE(unrd_reversible_decode((e + ";junk").c_str(), dec, sizeof dec), nullptr);
  EXPECT_STREQ(dec, "abc");
  // Cut in the middle of a byte, a character outside the alphabet, empty.
  EXPECT_EQ(unrd_reversible_decode(e.substr(0, e.size() - 1).c_str(), dec, sizeof dec), nullptr);
  // The three bytes are complete here, so '!' starts a fourth and fails the alphabet lookup.
  EXPECT_EQ(unrd_reversible_decode((e + "!").c_str(), dec, sizeof dec), nullptr);
  EXPECT_EQ(unrd_reversible_decode("", dec, sizeof dec), nullptr);
  // A full output keeps what fitted.
  ASSERT_NE(unrd_reversible_decode(enc, dec, 3), nullptr);
  // Size 3 holds two bytes and the NUL.
  EXPECT_STREQ(dec, "ab");
  // Room: the exact size fits, one byte less does not, nothing written past.
  size_t need = e.size() + 1;
  char exact[64];
  memset(exact, 'Z', sizeof exact);
  int tries = 0;
  // The room needed for "abc" ranges from 10 to 13 bytes with the random first character, so the
  // call is repeated until a draw fits in need.
  while (!unrd_reversible_encode("abc", exact, need) && ++tries < 200) {
  }
  EXPECT_LT(tries, 200);
  // Covers the refused draws as well as the one that fitted.
  EXPECT_EQ(exact[need], 'Z');
}

TEST_F(Unrd, BinaryRoundTrip) {
  unsigned char data[300];
  // Index 219 gives 1536, a zero byte, so the longest case proves that data with NULs survives.
  for (size_t i = 0; i < sizeof data; i++)
    data[i] = (unsigned char)(i * 7 + 3);
  // 5 and 300 bytes fill whole base-32 groups (8 and 480 characters); 1, 4 and 16 end in a partly
  // used character.
  for (size_t len : {1u, 4u, 5u, 16u, 300u}) {
    char enc[4096];
    ASSERT_NE(unrd_binary_encode(data, len, enc, sizeof enc), nullptr) << len;
    EXPECT_NE(strncmp(enc, "$9$", 3), 0); // no leader
    unsigned char back[400] = {};
    ASSERT_NE(unrd_binary_decode(enc, back, sizeof back), nullptr) << len;
    EXPECT_EQ(memcmp(back, data, len), 0) << len;
  }
  char enc[8];
  EXPECT_EQ(unrd_binary_encode(data, 0, enc, sizeof enc), nullptr);
  EXPECT_EQ(unrd_binary_encode(data, 16, enc, sizeof enc), nullptr); // does not fit
}

TEST_F(Unrd, LeadersAndSmallBuffers) {
  EXPECT_EQ(Enc(nullptr, "secret", 4), "NULL");
  // Only 3 bytes are left after the 5 taken off, while "secret" needs at least 19 in the
  // reversible form.
  EXPECT_EQ(Enc(nullptr, "secret", 8), "NULL"); // too small for the reversible form
  EXPECT_EQ(Dec(nullptr, ""), "NULL");
  EXPECT_EQ(Dec(nullptr, "$1$abc"), "NULL");
  EXPECT_EQ(Dec(nullptr, "$9"), "NULL");
  // A leader with nothing behind it is refused, unlike an encoded empty string, which has at least
  // its first character.
  EXPECT_EQ(Dec(nullptr, "$9$"), "NULL");
  char buf[64];
  ASSERT_NE(unrd_reversible_encode("pw", buf, sizeof buf), nullptr);
  EXPECT_EQ(Dec(nullptr, std::string("$9$") + buf), "pw");
  // The master makes no difference to "$9$" text.
  EXPECT_EQ(Dec("master", std::string("$9$") + buf), "pw");
}

#if UNRD_TEST_MODE == 0

TEST_F(Unrd, WithoutLibraryFallsBackAndRetries) {
  std::string e = Enc(nullptr, "secret");
  ASSERT_EQ(e.compare(0, 3, "$9$"), 0) << e;
  EXPECT_EQ(Dec(nullptr, e), "secret");
  // Still one after the decode above, because "$9$" text does not try to load the library.
  EXPECT_EQ(Count("initialize_unrd_crypto dlopen failed:"), 1);
  EXPECT_EQ(Count("storing the reversible form"), 1);
  EXPECT_EQ(Log().find("secret"), std::string::npos); // never the secret
  std::string e2 = Enc("master", "secret");
  ASSERT_EQ(e2.compare(0, 3, "$9$"), 0);
  EXPECT_EQ(Count("initialize_unrd_crypto dlopen failed:"), 2); // tried again
  // With no library the decode slots are NULL, and "$8$" text has no other way to be read.
  EXPECT_EQ(Dec(nullptr, "$8$x"), "NULL");
  EXPECT_EQ(Dec("master", "$8$aes256-gcm$00"), "NULL");
  EXPECT_EQ(unrd_set_pbkdf2_prf("hmac-sha1"), -1);
  EXPECT_EQ(unrd_set_pbkdf2_iteration(1000), -1);
  EXPECT_EQ(unrd_override_password_path("/nonexistent"), -1);
}

#elif UNRD_TEST_MODE == 1

TEST_F(Unrd, WithLibraryEncryptsAndUsesTheRightFunctions) {
  std::string e = Enc(nullptr, "secret");
  ASSERT_EQ(e.compare(0, 14, "$8$aes256-gcm$"), 0) << e;
  EXPECT_EQ(Dec(nullptr, e), "secret");
  // An empty log shows that the load, all lookups and the encryption went through without a
  // message.
  EXPECT_EQ(Log(), "");
  int *calls = FakeCalls();
  ASSERT_NE(calls, nullptr);
  int before[7];
  // The counters belong to the library and keep running, so the test compares differences with
  // this copy.
  memcpy(before, calls, sizeof before);
  std::string m = Enc("master", "secret");
  ASSERT_EQ(m.compare(0, 3, "$8$"), 0);
  EXPECT_EQ(Dec("master", m), "secret");
  // Either NULL or some other text is accepted for the wrong master.
  EXPECT_NE(Dec("other", m), "secret");
  EXPECT_EQ(calls[0], before[0]); // master given: only the _password pair
  EXPECT_EQ(calls[2], before[2]);
  EXPECT_EQ(calls[1], before[1] + 1);
  // Two, because the attempt with the wrong master also reaches the library.
  EXPECT_EQ(calls[3], before[3] + 2);
  Enc(nullptr, "x");
  EXPECT_EQ(calls[1], before[1] + 1); // no master: only the plain pair
  EXPECT_EQ(calls[0], before[0] + 1);
  // The library gets size - 5 bytes at out + 3: 24 are needed here.
  EXPECT_EQ(Enc(nullptr, "secret", 29).compare(0, 3, "$8$"), 0);
  // The library gets 23 bytes and gives up; the reversible form needs at most 22 for "secret", so
  // it fits whatever the random start.
  EXPECT_EQ(Enc(nullptr, "secret", 28).compare(0, 3, "$9$"), 0);
}

TEST_F(Unrd, LibraryFailureFallsBackLogged) {
  // Makes the fake's encryption fail; SetUp of the next test removes it.
  setenv("KRYPTEL_FAKE_FAIL", "1", 1);
  std::string e = Enc("master", "secret");
  ASSERT_EQ(e.compare(0, 3, "$9$"), 0) << e;
  EXPECT_EQ(Dec("master", e), "secret");
  EXPECT_EQ(Count("encryption failed; storing the reversible form"), 1);
  EXPECT_EQ(Dec(nullptr, "$8$garbage"), "NULL"); // decoding never falls back
}

TEST_F(Unrd, SettingsAreForwarded) {
  EXPECT_EQ(unrd_set_pbkdf2_prf("hmac-sha2-512"), 0);
  EXPECT_EQ(unrd_set_pbkdf2_iteration(1000), 0);
  // The settings calls above have loaded the library, so RTLD_NOLOAD finds it.
  void *h = dlopen(UNRD_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  auto iter = reinterpret_cast<unsigned (*)()>(dlsym(h, "kryptel_fake_iteration"));
  ASSERT_NE(iter, nullptr);
  EXPECT_EQ(iter(), 1000u);
  std::string path = testing::TempDir() + "unrd_master";
  { std::ofstream(path) << "from-file\n"; }
  EXPECT_EQ(unrd_override_password_path(path.c_str()), 0);
  std::string e = Enc(nullptr, "secret");
  // Text encoded without a master decodes with the file's content as master, so the override
  // reached the library.
  EXPECT_EQ(Dec("from-file", e), "secret");
}

#else

// The missing name is the fourth looked up: the two encoders and the plain decoder before it work,
// and everything after it stays NULL.
TEST_F(Unrd, MissingFunctionLeavesLaterSlotsEmpty) {
  std::string e = Enc(nullptr, "secret");
  ASSERT_EQ(e.compare(0, 3, "$8$"), 0) << e;
  EXPECT_EQ(Dec(nullptr, e), "secret");
  EXPECT_EQ(Count("init unrd crypto dlsym failed:"), 1);
  std::string m = Enc("master", "secret");
  ASSERT_EQ(m.compare(0, 3, "$8$"), 0);
  EXPECT_EQ(Dec("master", m), "NULL"); // its slot is empty
  // Present in the library, but after the gap: never looked up.
  EXPECT_EQ(unrd_override_password_path("/nonexistent"), -1);
  EXPECT_EQ(unrd_set_pbkdf2_iteration(1000), -1);
  EXPECT_EQ(unrd_set_pbkdf2_prf(""), -1);
  EXPECT_EQ(Count("init unrd crypto dlsym failed:"), 1); // not opened again
}

#endif
