// sendRequest against peers that are not ours: Python's http.server (its own Server and Date
// headers, a chunked body written by hand) and a listener whose queue is full and which never
// accepts.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gui/control/transport.h"
#include "support/child_process.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

TEST(GuiPythonPeer, FramingTable) {
  testing::TempDir dir;
  const std::string sock = (dir / "peer.sock").string();
  const std::string ready = (dir / "ready").string();
  const pid_t pid = testing::Spawn(
      {"/usr/bin/python3", (testing::SourceDir() / "tests/support/gui/http_peer.py").string(), sock,
       ready},
      dir / "peer.log");
  ASSERT_TRUE(testing::WaitForPath(ready));
  const QByteArray body = R"({"daemon_state":"running","auth_state":"logged_in"})";
  struct Case {
    const char* path;
    int timeoutMs;
    int status;
    int code;
    bool received;
    bool timedOut;
    QByteArray body;
    QString error;
  };
  const Case cases[] = {
      {"/chunked", 10000, 200, 200, false, false, body, ""},
      {"/length", 10000, 200, 200, false, false, body, ""},
      {"/close", 10000, 200, 200, false, false, body, ""},
      {"/stall", 1500, 0, 200, true, true, "", "control request timed out"},
      {"/missing", 10000, 404, 404, false, false, R"({"error":"not found here"})", ""},
  };
  for (const Case& c : cases) {
    QString error;
    const ControlReply r =
        sendRequest(QString::fromStdString(sock), "GET", c.path, {}, c.timeoutMs, &error);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.statusLineCode, c.code) << c.path;
    EXPECT_EQ(r.received, c.received) << c.path;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_TRUE(r.headers.contains("server")) << c.path;
    EXPECT_TRUE(r.headers.contains("date")) << c.path;
    EXPECT_FALSE(r.headers.contains("content-length")) << c.path;
  }
  ::kill(pid, SIGTERM);
  testing::WaitExit(pid);
  const std::string log = testing::ReadFile(dir / "peer.log");
  for (const Case& c : cases) {
    EXPECT_NE(log.find("GET " + std::string(c.path) + " HTTP/1.1 1\n"), std::string::npos) << log;
  }
}

// curl reads the fake daemon's raw chunked reply as the GUI does: the double speaks HTTP.
TEST(GuiFakeDaemonByCurl, RawChunkedReply) {
  testing::TempDir dir;
  testing::FakeControlDaemon daemon((dir / "control.sock").string());
  daemon.On("GET", "/v1/status",
            testing::FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: t\r\n\r\n",
                                            5));
  const pid_t pid = testing::Spawn(
      {"curl", "-sS", "--unix-socket", daemon.path(), "-H", "X-Velto-Control-Version: 1", "-o",
       (dir / "body").string(), "http://velto/v1/status"},
      dir / "curl.log");
  ASSERT_EQ(testing::WaitExit(pid), 0) << testing::ReadFile(dir / "curl.log");
  EXPECT_EQ(testing::ReadFile(dir / "body"), "abcdefg");
  QString error;
  EXPECT_EQ(
      sendRequest(QString::fromStdString(daemon.path()), "GET", "/v1/status", {}, 5000, &error)
          .body,
      "abcdefg");
}

// A queue that stays full for the whole budget reads as a daemon that is not running, without
// timedOut: the opening never got as far as a read.
TEST(GuiBusyListener, FullQueueForTheWholeBudget) {
  testing::TempDir dir;
  const std::string path = (dir / "busy.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;  // fill the queue; nobody ever accepts
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);
  }
  QString error;
  const ControlReply r =
      sendRequest(QString::fromStdString(path), "GET", "/v1/status", {}, 600, &error);
  EXPECT_EQ(error, "Velto daemon is not running.");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.accessDenied);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace velto::gui
