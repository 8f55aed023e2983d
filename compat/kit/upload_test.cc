// The upload filter, driven by curl against an in-process server.
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace kittest;

// A virtual handler for /echo that answers the request's form variables.
int runEcho(MaQueue *q) {
  MaConn *conn = q->conn;
  std::string out;
  for (MprHash *hp = mprGetFirstHash(conn->request->formVars); hp;
       hp = mprGetNextHash(conn->request->formVars, hp))
    out += std::string(hp->key) + "=" + static_cast<cchar *>(hp->data) + "\n";
  out += "uploading=" + std::to_string(conn->request->uploading) + "\n";
  maSetResponseMimeType(conn, "text/plain");
  maPutForService(q, maCreateHeaderPacket(conn), 1);
  maWriteBlock(q, out.data(), static_cast<int>(out.size()));
  return 0;
}
int matchEcho(MaConn *, MaStage *, cchar *url) {
  return strncmp(url, "/echo", 5) == 0;
}

// A directory that cannot be opened gives an empty list, the same as an empty directory. The order
// is readdir()'s, so the tests compare only the count.
std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string var(const std::string &body, const std::string &name) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  return "<none>";
}

// Each test gets a server and a directory tree of its own; the Server destructor stops the one and
// removes the other.
class kit_upload : public ::testing::Test {
protected:
  void SetUp() override {
    server.start(
        [](MaHttp *http) {
          MaStage *echo = maCreateHandler(http, "echo", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
          echo->match = matchEcho;
          echo->run = runEcho;
        },
        [this](MaHttp *http, MaHost *host) {
          maAddFilter(http, host->location, "uploadFilter", 0);
          // start() runs this once the host has its document root and before the threads start, so
          // uploads is set by the time start() returns.
          uploads = std::string(host->documentRoot) + "/up";
          mkdir(uploads.c_str(), 0700);
          maSetUploadDir(host, uploads.c_str());
          maSetUploadLimit(host, 1000);
        });
    // Client files lie beside the upload directory, so listDir(uploads) counts only what the
    // server stored. server.root is empty until start() has run.
    files = server.root + "/client";
    mkdir(files.c_str(), 0700);
  }
  // -w appends a newline and the status code, so the last three characters of the output are the
  // status, on a line that var() does not mistake for a variable.
  std::string curl(const std::string &args) {
    return run("curl -s --max-time 10 -w '\\n%{http_code}' " + args + " '" +
               server.url("/echo") + "'");
  }
  Server server;
  std::string uploads, files;
};

TEST_F(kit_upload, FilesAreStoredUnderNamesOfTheirOwn) {
  writeFile(files + "/a.txt", "first file\n");
  // The length is explicit because the data starts with a NUL. The CR LF and two dashes look like
  // the start of a boundary and must come through as file content.
  writeFile(files + "/b.bin", std::string("\0\r\n--x\r\n", 8));
  std::string out = curl("-F note=hello -F 'a=@" + files + "/a.txt;filename=../../../evil.txt' " +
                         "-F 'b=@" + files + "/b.bin;type=application/octet-stream'");
  ASSERT_EQ(out.substr(out.size() - 3), "200") << out;
  EXPECT_EQ(var(out, "note"), "hello");
  EXPECT_EQ(var(out, "uploading"), "1");
  EXPECT_EQ(var(out, "FILE_CLIENT_FILENAME_a"), "evil.txt");
  EXPECT_EQ(var(out, "FILE_SIZE_a"), "11");
  EXPECT_EQ(var(out, "FILE_SIZE_b"), "8");
  EXPECT_EQ(var(out, "FILE_CONTENT_TYPE_b"), "application/octet-stream");
  std::string a = var(out, "FILE_FILENAME_a"), b = var(out, "FILE_FILENAME_b");
  EXPECT_EQ(a.rfind(uploads + "/upload-", 0), 0u) << a;
  EXPECT_EQ(readFile(a), "first file\n");
  EXPECT_EQ(readFile(b), std::string("\0\r\n--x\r\n", 8));
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two parts carried files; the plain note field makes none.
  EXPECT_EQ(listDir(uploads).size(), 2u);
  EXPECT_NE(stat((server.root + "/evil.txt").c_str(), &st), 0);

  // Chunked bodies stream through the same parser.
  out = curl("-H 'Transfer-Encoding: chunked' -F 'a=@" + files + "/a.txt'");
  EXPECT_EQ(var(out, "FILE_SIZE_a"), "11") << out;
  // The two files of the first request are still there, and this one adds the third.
  EXPECT_EQ(listDir(uploads).size(), 3u);
}

TEST_F(kit_upload, LimitCoversEveryFileOfTheRequest) {
  writeFile(files + "/full", std::string(1000, 'x'));
  writeFile(files + "/half", std::string(500, 'y'));
  writeFile(files + "/over", std::string(1001, 'z'));
  std::string out = curl("-F 'f=@" + files + "/full'");
  EXPECT_EQ(out.substr(out.size() - 3), "200") << out;
  EXPECT_EQ(var(out, "FILE_SIZE_f"), "1000");
  EXPECT_EQ(listDir(uploads).size(), 1u);
  // 1001 bytes exceed the limit in one file; 500 + 1000 do so only as a sum. The count stays 1 for
  // the file accepted above, so the 500-byte part that fitted must leave no file either.
  for (const char *args : {"-F 'f=@FILES/over'", "-F 'f=@FILES/half' -F 'g=@FILES/full'"}) {
    std::string a = args;
    for (size_t at; (at = a.find("FILES")) != std::string::npos;)
      a.replace(at, 5, files);
    out = curl(a);
    EXPECT_EQ(out.substr(out.size() - 3), "413") << args << out;
    EXPECT_EQ(listDir(uploads).size(), 1u) << "a refused upload leaves nothing: " << args;
  }
}

TEST_F(kit_upload, MalformedBodiesLeaveNoFiles) {
  // Content-Length matches the body, so what is wrong lies in the multipart text, not the framing.
  // Connection: close lets the read end when the server closes rather than after the quiet time.
  auto post = [&](const std::string &type, const std::string &body) {
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    return statusOf(rawExchange(server.port, req));
  };
  const std::string type = "multipart/form-data; boundary=XY";
  const std::string head =
      "--XY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  // The well-formed row has to stay last: its stored file remains and would spoil the zero counts
  // of the rows that expect 400.
  struct {
    const char *what;
    std::string type, body;
    int status;
  } table[] = {
      {"no closing boundary", type, head + "data", 400},
      {"no boundary parameter", "multipart/form-data", head + "d\r\n--XY--\r\n", 400},
      {"part without a name", type,
       "--XY\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd\r\n--XY--\r\n", 400},
      {"part that is not form-data", type,
       "--XY\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nd\r\n--XY--\r\n", 400},
      {"header without end", type, "--XY\r\n" + std::string(9000, 'h'), 400},
      {"well formed", type, "preamble\r\n" + head + "d\r\n--XY--\r\nepilogue", 200},
  };
  for (auto &t : table) {
    EXPECT_EQ(post(t.type, t.body), t.status) << t.what;
    EXPECT_EQ(listDir(uploads).size(), t.status == 200 ? 1u : 0u) << t.what;
  }
}

} // namespace
