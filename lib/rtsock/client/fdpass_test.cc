// Descriptor passing over a local stream socket pair.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <quarn/fdpass.h>

namespace {

// Passes descriptors from one end of a local stream socket pair to the other and checks both
// successful transfers and refusals. Every test gets a fresh pair in sv_ and a log file private to
// the process, named through QUARN_SYSLOG_FILE, which log() reads back. Malformed input is built
// with a plain write or with sendRights, and open_fds() is compared before and after to show that
// a refused or surplus descriptor was not leaked.
class FdPass : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = ::testing::TempDir() + "fdpass_syslog_" + std::to_string(getpid()) + ".txt";
    // Without this, text left by an earlier process with the same pid would show up in log().
    unlink(log_.c_str());
    setenv("QUARN_SYSLOG_FILE", log_.c_str(), 1);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
  }
  void TearDown() override {
    unsetenv("QUARN_SYSLOG_FILE");
    unlink(log_.c_str());
    // A test that closes an end itself stores -1 in its place, so the same number is not closed
    // twice here.
    for (int fd : sv_)
      if (fd >= 0) close(fd);
  }
  // A file that was never created reads as an empty string, which is how the tests express
  // "nothing was logged".
  std::string log() {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The count includes ".", ".." and the descriptor opendir holds, so a single value means little;
  // the difference between two calls is exact.
  static int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
      n++;
    closedir(d);
    return n;
  }
  std::string log_;
  int sv_[2] = {-1, -1};
};

TEST_F(FdPass, RoundTripGivesTheSameOpenFile) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdpass_send_fd(sv_[0], fd), 0);
  int got = fdpass_read_fd(sv_[1]);
  ASSERT_GE(got, 0);
  EXPECT_NE(got, fd);
  struct stat a, b;
  ASSERT_EQ(fstat(fd, &a), 0);
  ASSERT_EQ(fstat(got, &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Same open file description: the offset is shared.
  ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
  EXPECT_EQ(lseek(got, 0, SEEK_CUR), 17);
  // Close-on-exec as it arrives: a program started now does not have it.
  EXPECT_EQ(fcntl(got, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // With exec the test program replaces the shell, so /proc/self names the descriptors that
  // survived into the started program.
  std::string probe = "exec test ! -e /proc/self/fd/" + std::to_string(got);
  EXPECT_EQ(system(probe.c_str()), 0);
  close(fd);
  close(got);
  EXPECT_EQ(log(), "");
}

TEST_F(FdPass, ByteWithoutDescriptorGivesMinusOneSilently) {
  char byte = 0;
  ASSERT_EQ(write(sv_[0], &byte, 1), 1);
  EXPECT_EQ(fdpass_read_fd(sv_[1]), -1);
  EXPECT_EQ(log(), "");
}

TEST_F(FdPass, ClosedPeerIsLogged) {
  close(sv_[0]);
  sv_[0] = -1;
  EXPECT_EQ(fdpass_read_fd(sv_[1]), -1);
  std::string l = log();
  // rfind with start position 0 matches at the beginning or not at all, so this is a prefix check.
  EXPECT_EQ(l.rfind("3|fdpass_read_fd: recvmsg failed (0): ", 0), 0u) << l;
  // Sending to a peer that has gone fails without ending the process.
  EXPECT_EQ(fdpass_send_fd(sv_[1], 0), -1);
  EXPECT_NE(log().find("3|fdpass_send_fd: sendmsg failed (-1): "), std::string::npos) << log();
}

// One descriptor message of `bytes` data bytes carrying fds.
ssize_t sendRights(int sock, const int *fds, size_t count, size_t bytes) {
  char data[2] = {0, 0};
  iovec iov{data, bytes};
  // Room for three descriptors: count must not exceed 3, nor bytes the 2 bytes of data.
  alignas(cmsghdr) char cbuf[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  // The buffer length includes trailing padding while cmsg_len does not: for one descriptor on a
  // 64-bit Linux host, 24 against 20.
  m.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  return sendmsg(sock, &m, 0);
}

TEST_F(FdPass, TwoDataBytesAreRefusedAndTheirDescriptorClosed) {
  int before = open_fds();
  int fd = 0;
  ASSERT_EQ(sendRights(sv_[0], &fd, 1, 2), 2);
  EXPECT_EQ(fdpass_read_fd(sv_[1]), -1);
  // An unchanged count shows that the descriptor which arrived with the refused message was closed
  // again.
  EXPECT_EQ(open_fds(), before);
  EXPECT_NE(log().find("fdpass_read_fd: recvmsg failed (2)"), std::string::npos) << log();
}

TEST_F(FdPass, ExtraDescriptorsAreClosed) {
  int before = open_fds();
  int fds[3] = {0, 1, 2};
  ASSERT_EQ(sendRights(sv_[0], fds, 3, 1), 1);
  int got = fdpass_read_fd(sv_[1]);
  ASSERT_GE(got, 0);
  // Three descriptors arrive and one is handed out, so the count may rise by exactly one.
  EXPECT_EQ(open_fds(), before + 1);
  close(got);
}

} // namespace
