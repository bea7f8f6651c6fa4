// sendRequest against real peers: the fake control daemon (raw replies of any framing), one end
// of a socket pair through the opener seam (the request's exact bytes, cancels at each stage),
// a Python listener of another uid, and a client run as another uid by setpriv.
#include <QRegularExpression>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "gui/control/errors.h"
#include "gui/control/transport.h"
#include "support/child_process.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"
#include "support/unix_socket.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using testing::FakeControlDaemon;
using namespace std::chrono_literals;

// Trace lines and every other Qt message of the process while it lives.
class CapturedMessages {
 public:
  // The order matters: handle() dereferences current_ without a null check, so the pointer is set
  // before Qt can call the handler. The destructor goes the other way round, restoring the earlier
  // handler before it clears the pointer.
  CapturedMessages() {
    current_ = this;
    previous_ = qInstallMessageHandler(&CapturedMessages::handle);
  }
  ~CapturedMessages() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  // Returns a copy made under the lock, as messages may arrive from other threads while a test
  // reads the list.
  QStringList lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Static because Qt takes a plain function pointer. The text is stored whatever its type and is
  // not passed on to the previous handler, so a stray Qt warning also counts in tests that expect
  // an exact number of lines.
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(current_->mu_);
    current_->lines_.append(text);
  }
  // There is one slot for the whole process, so two instances must not overlap: the inner one's
  // destructor would leave null here while the outer one's handler was installed again.
  static inline CapturedMessages* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  mutable std::mutex mu_;
  QStringList lines_;
};

// Sets a variable for the length of a scope. The destructor unsets it instead of bringing back an
// earlier value, and the name is held as a bare pointer, so it must outlive the object; the tests
// pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// A socket pair whose first end the opener hands to the request, once.
struct PairOpener {
  // Becomes -1 once the opener has handed it over, which tells the destructor that this end is no
  // longer its to close.
  int ours = -1;
  int peer = -1;
  std::atomic<int> calls{0};
  // EXPECT instead of ASSERT, because a fatal assertion returns from the function and cannot be
  // used in a constructor.
  PairOpener() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~PairOpener() {
    if (ours >= 0) ::close(ours);
    ::close(peer);
  }
  // The returned function captures this, so the pair must outlive the seam that holds it; the
  // tests declare the pair first. onOpen runs before the descriptor is handed over, so a flag
  // raised there is already visible when the request receives its socket.
  SocketOpener opener(std::function<void()> onOpen = {}) {
    return [this, onOpen](const QString&) {
      ++calls;
      if (onOpen) onOpen();
      // The exchange passes ownership to the request. Without it the destructor would close a
      // descriptor number that the request has closed and that may by then belong to something
      // else.
      return OpenedSocket{.fd = std::exchange(ours, -1), .error = 0};
    };
  }
  // Reads one request (head and the length it names).
  std::string readRequest() {
    // The buffer is examined before each read, so the function returns as soon as the request is
    // whole and does not block waiting for more. For a POST with body {} the length is 2, and it
    // returns once end + 4 + 2 bytes are there: the head, its blank line and the body.
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = 0;
        const size_t at = got.find("Content-Length: ");
        // The header name with its colon and space is 16 characters, and stoul stops at the CR
        // after the digits. The test against end keeps the same text inside a body from being
        // taken for a header. Without the header the wanted length stays 0.
        if (at != std::string::npos && at < end) want = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + want) return got;
      }
      const ssize_t n = ::read(peer, buf, sizeof buf);
      // End of stream or an error gives back what has arrived so far, so a cut request shows up as
      // a mismatch in the caller and not as a hang.
      if (n <= 0) return got;
      got.append(buf, n);
    }
  }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
};

TEST(GuiTransport, RequestBytes) {
  struct Case {
    QByteArray method;
    QString path;
    QByteArray body;
    std::string want;
  };
  // The rows fix the header order and show that Content-Type and Content-Length appear only with a
  // body. The DELETE row also shows that a path already percent-encoded goes out as given: %20 is
  // neither decoded nor encoded again.
  const Case cases[] = {
      {"GET", "/v1/status", "",
       "GET /v1/status HTTP/1.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n"
       "Connection: close\r\n\r\n"},
      {"POST", "/v1/connect", "{}",
       "POST /v1/connect HTTP/1.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n"
       "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"DELETE", "/v1/purchase-url?lang=zh%20CN", "",
       "DELETE /v1/purchase-url?lang=zh%20CN HTTP/1.1\r\nHost: velto\r\n"
       "X-Velto-Control-Version: 1\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    PairOpener pair;
    ScopedSocketOpener seam(pair.opener());
    std::string got;
    // sendRequest blocks its caller, so the peer needs a thread of its own. It answers only after
    // reading the whole request, and got may be examined only after the join.
    std::thread peer([&] {
      got = pair.readRequest();
      pair.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    QString error;
    const ControlReply r = sendRequest("/unused", c.method, c.path, c.body, 5000, &error);
    peer.join();
    EXPECT_EQ(got, c.want) << c.path.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(pair.calls.load(), 1);
  }
}

TEST(GuiTransport, TracedRequestCarriesAnId) {
  EnvVar trace("VELTO_CONTROL_TRACE", "1");
  CapturedMessages messages;
  PairOpener pair;
  ScopedSocketOpener seam(pair.opener());
  std::string got;
  std::thread peer([&] {
    got = pair.readRequest();
    pair.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  EXPECT_EQ(sendRequest("/unused", "POST", "/v1/connect", "{}", 5000).status, 200);
  peer.join();
  // The pattern is anchored at both ends, so it also fixes where the id stands, between the
  // version header and Connection, and that nothing else is added. The id has the 8-4-4-4-12 form
  // of a UUID in lower-case hex.
  const QRegularExpression want(
      "^POST /v1/connect HTTP/1\\.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n"
      "X-Velto-Request-ID: [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\r\n"
      "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n\\{\\}$");
  EXPECT_TRUE(want.match(QString::fromStdString(got)).hasMatch()) << got;
  EXPECT_TRUE(messages.lines().isEmpty());  // a POST writes no trace line
}

// The framings a daemon may send, against the fake control daemon.
TEST(GuiTransport, FramingTable) {
  testing::TempDir dir;
  FakeControlDaemon daemon((dir / "control.sock").string());
  const QString address = QString::fromStdString(daemon.path());
  struct Case {
    const char* name;
    std::string raw;
    size_t piece;
    bool stall;
    int timeoutMs;
    // The outcome of the request: it stays 0 unless the whole reply was read, even when the status
    // line itself was good.
    int status;
    // The code parsed from the status line, kept when the rest of the reply fails. A 200 head
    // followed by a stall gives status 0 and code 200; a line that is not accepted, such as code
    // 600, gives 0 for both.
    int code;
    // Set on a failed request that had got at least some bytes. It is false for a complete reply
    // and also for a peer that closes without sending anything.
    bool received;
    bool timedOut;
    QByteArray body;
    QString error;  // "*": the socket's own text, whatever it is
    QMap<QByteArray, QByteArray> headers;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"Content-Length with bytes beyond it",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}tail",
       0,
       false,
       10000,
       200,
       200,
       false,
       false,
       "{}",
       "",
       {}},
      {"chunked with extensions and trailers, in pieces",
       chunked + "4;name=v\r\nabcd\r\n3\r\nefg\r\n0\r\nX-Trailer: t\r\n\r\n",
       5,
       false,
       10000,
       200,
       200,
       false,
       false,
       "abcdefg",
       "",
       {{"transfer-encoding", "chunked"}}},
      {"no length, then close",
       "HTTP/1.1 202 Accepted\r\nX-A: b\r\n\r\nall of it",
       3,
       false,
       10000,
       202,
       202,
       false,
       false,
       "all of it",
       "",
       {{"x-a", "b"}}},
      {"the head, then a stall past the deadline",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Velto-Daemon-Version:  1.2 \r\n\r\nabc",
       0,
       true,
       1500,
       0,
       200,
       true,
       true,
       "",
       "control request timed out",
       {{"x-velto-daemon-version", "1.2"}}},
      {"no length, the deadline before the end",
       "HTTP/1.1 200 OK\r\n\r\npartial",
       0,
       true,
       1500,
       0,
       200,
       true,
       true,
       "",
       "control request timed out",
       {}},
      {"closed after some bytes",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       0,
       false,
       10000,
       0,
       200,
       true,
       false,
       "",
       "*",
       {}},
      {"a status line without HTTP/",
       "ICY 200 OK\r\nContent-Length: 2\r\n\r\n{}",
       0,
       false,
       10000,
       0,
       0,
       true,
       false,
       "",
       "*",
       {}},
      {"code 600",
       "HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\n{}",
       0,
       false,
       10000,
       0,
       0,
       true,
       false,
       "",
       "*",
       {}},
      {"chunk size 0x80000000",
       chunked + "80000000\r\nab\r\n0\r\n\r\n",
       0,
       false,
       10000,
       0,
       200,
       true,
       false,
       "",
       "*",
       {{"transfer-encoding", "chunked"}}},
      {"chunk data without CR LF",
       chunked + "2\r\nabXY0\r\n\r\n",
       0,
       false,
       10000,
       0,
       200,
       true,
       false,
       "",
       "*",
       {{"transfer-encoding", "chunked"}}},
      {"header names lower-cased, values trimmed, the later wins, no Content-Length",
       "HTTP/1.1 200 OK\r\nX-Velto-Control-Version:  1 \r\nX-Dup: a\r\nx-dup:  Mixed Case \r\n"
       "Content-Length: 2\r\n\r\n{}",
       0,
       false,
       10000,
       200,
       200,
       false,
       false,
       "{}",
       "",
       {{"x-velto-control-version", "1"}, {"x-dup", "Mixed Case"}}},
      {"a head past 64 KiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a'),
       0,
       true,
       10000,
       0,
       0,
       true,
       false,
       "",
       "control response too large",
       {}},
      {"nothing at all", "", 0, false, 10000, 0, 0, false, false, "", "*", {}},
  };
  for (const Case& c : cases) {
    // Replaces the reply of the same route on the same daemon before each request, so the rows
    // share one listener.
    daemon.On("GET", "/v1/status", FakeControlDaemon::Raw(c.raw, c.piece, 1ms, c.stall));
    QString error;
    const ControlReply r = sendRequest(address, "GET", "/v1/status", {}, c.timeoutMs, &error);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.statusLineCode, c.code) << c.name;
    EXPECT_EQ(r.received, c.received) << c.name;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
    EXPECT_FALSE(r.accessDenied) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    QMap<QByteArray, QByteArray> headers = c.headers;
    // Headers are reported only when a status line was accepted: the oversized head, for instance,
    // leaves the map empty although X-Big had begun to arrive.
    if (c.code == 0) headers.clear();
    EXPECT_EQ(r.headers, headers) << c.name;
    // The socket's wording is left open here, but it must exist and must differ from the
    // deadline's text, so that a broken reply cannot pass for a slow one.
    if (c.error == "*") {
      EXPECT_FALSE(error.isEmpty()) << c.name;
      EXPECT_NE(error, "control request timed out") << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  // One request per row: a reply that fails, or does not come at all, does not make sendRequest
  // send the request again.
  EXPECT_EQ(daemon.server().Requests("/v1/status"), int(std::size(cases)));
}

TEST(GuiTransport, NoSocketFailsAtOnceAndIsTraced) {
  EnvVar trace("VELTO_CONTROL_TRACE", "1");
  CapturedMessages messages;
  testing::TempDir dir;
  QString error;
  // A budget far beyond the test's: an absent socket is not retried.
  const ControlReply r = sendRequest(QString::fromStdString((dir / "none.sock").string()), "GET",
                                     "/v1/status", {}, 0, &error);
  EXPECT_EQ(error, "Velto daemon is not running.");
  // Equality with a default reply covers the fields at once: no status, no bytes received, no
  // headers or body, and neither accessDenied nor timedOut.
  EXPECT_EQ(r, ControlReply{});
  ASSERT_EQ(messages.lines().size(), 1);
  // A failed opening still writes its line. The phase names the stage that was reached, and -1
  // stands for the times of stages that did not complete.
  const QString line = messages.lines()[0];
  EXPECT_TRUE(line.contains(" velto.control request_id=")) << line.toStdString();
  EXPECT_TRUE(
      line.contains(" path=/v1/status phase=open win32=2 http=0 open_ms=-1 write_done_ms=-1 "))
      << line.toStdString();
  EXPECT_TRUE(line.endsWith(" bytes=0")) << line.toStdString();
}

// The opening's failures, injected through the seam, on the service's address and another one.
TEST(GuiTransport, OpeningFailures) {
  struct Case {
    const char* name;
    int error;
    bool service;
    QString want;
    bool denied;
    int win32;
  };
  // The address matters only for an unrecognised error: ENOTSOCK on the service's address becomes
  // the "not running" text, while another address shows the system's own message. The win32 column
  // follows the errno alone: 2 for ENOENT and ECONNREFUSED, 5 for EACCES and EPERM, 231 for
  // EAGAIN, 0 for the rest.
  const Case cases[] = {
      {"absent, service", ENOENT, true, "Velto daemon is not running.", false, 2},
      {"stale, service", ECONNREFUSED, true, "Velto daemon is not running.", false, 2},
      {"denied, service", EACCES, true, "Velto daemon access denied.", true, 5},
      {"not permitted, service", EPERM, true, "Velto daemon access denied.", true, 5},
      {"any other error, service", ENOTSOCK, true, "Velto daemon is not running.", false, 0},
      {"absent, other address", ENOENT, false, "Velto daemon is not running.", false, 2},
      {"denied, other address", EACCES, false, "Velto daemon access denied.", true, 5},
      {"any other error, other address", ENOTSOCK, false,
       QString::fromLocal8Bit(strerror(ENOTSOCK)), false, 0},
      {"busy for the whole budget", EAGAIN, false, "Velto daemon is not running.", false, 231},
  };
  EnvVar trace("VELTO_CONTROL_TRACE", "1");
  for (const Case& c : cases) {
    // Created anew for each row, so that the count of one line below refers to this request alone.
    CapturedMessages messages;
    std::atomic<int> calls{0};
    ScopedSocketOpener seam([&](const QString&) {
      ++calls;
      return OpenedSocket{.fd = -1, .error = c.error};
    });
    QString error;
    const ControlReply r = sendRequest(c.service ? defaultControlAddress() : "/x/other.sock", "GET",
                                       "/v1/version", {}, 300, &error);
    EXPECT_EQ(error, c.want) << c.name;
    EXPECT_EQ(r.accessDenied, c.denied) << c.name;
    // Holds for the busy row too: using up the 300 ms while opening is reported as a daemon that
    // is not running, not as a timeout.
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    // Only a full queue is tried again (ZeroTimeoutHasABudgetAndNoReadingDeadline shows the
    // retries); every other failure ends the opening at its first attempt.
    if (c.error != EAGAIN) EXPECT_EQ(calls.load(), 1) << c.name;
    ASSERT_EQ(messages.lines().size(), 1) << c.name;
    EXPECT_TRUE(messages.lines()[0].contains(QStringLiteral(" phase=open win32=%1 ").arg(c.win32)))
        << c.name << ": " << messages.lines()[0].toStdString();
  }
}

// timeoutMs 0: 30 s to open, and no reading deadline (a reply that comes after the 30 s of the
// opening budget would still be read; here, a busy listener is retried past what a short
// timeout allows).
TEST(GuiTransport, ZeroTimeoutHasABudgetAndNoReadingDeadline) {
  PairOpener pair;
  // fetch_sub returns the value before the subtraction, so the attempts see 3, 2 and 1 and are
  // refused as busy; the fourth sees 0 and gets the socket.
  std::atomic<int> busy{3};
  PairOpener* p = &pair;
  ScopedSocketOpener seam([&](const QString&) {
    if (busy.fetch_sub(1) > 0) return OpenedSocket{.fd = -1, .error = EAGAIN};
    return OpenedSocket{.fd = std::exchange(p->ours, -1), .error = 0};
  });
  // The reply names no length, so only the end of the stream completes it. Shutting down the write
  // side gives that end while the descriptor stays open for the pair's destructor.
  std::thread peer([&] {
    pair.readRequest();
    pair.write("HTTP/1.1 200 OK\r\n\r\nlate");
    ::shutdown(pair.peer, SHUT_WR);
  });
  QString error;
  const ControlReply r = sendRequest("/x/other.sock", "GET", "/v1/status", {}, 0, &error);
  peer.join();
  EXPECT_EQ(r.status, 200) << error.toStdString();
  EXPECT_EQ(r.body, "late");
}

// The flag raised from another thread ends the request at each stage.
TEST(GuiTransport, CancelWhileOpeningWritingAndReading) {
  {  // busy opening, with a budget far beyond the test's
    std::atomic<bool> cancel{false};
    std::atomic<int> calls{0};
    ScopedSocketOpener seam([&](const QString&) {
      ++calls;
      calls.notify_all();
      return OpenedSocket{.fd = -1, .error = EAGAIN};
    });
    // wait(0) sleeps until the opener has counted its first attempt, so the flag goes up while the
    // request is retrying and not before it has started. The zero timeout leaves a 30 s budget, so
    // a flag that went unnoticed would show as another error text.
    std::thread raiser([&] {
      calls.wait(0);
      cancel = true;
    });
    QString error;
    const ControlReply r =
        sendRequest("/x/other.sock", "GET", "/v1/status", {}, 0, &error, &cancel);
    raiser.join();
    EXPECT_EQ(error, "control request canceled");
    EXPECT_EQ(r, ControlReply{});
  }
  {  // writing to a peer that never reads
    PairOpener pair;
    ScopedSocketOpener seam(pair.opener());
    std::atomic<bool> cancel{false};
    // The first readable byte proves that writing has begun. The raiser only polls and does not
    // read, and 16 MiB is far more than the socket's buffers hold, so the request is still stuck
    // in its write when the flag goes up.
    std::thread raiser([&] {
      pollfd p{pair.peer, POLLIN, 0};
      ::poll(&p, 1, -1);  // the request started to arrive
      cancel = true;
    });
    QString error;
    const ControlReply r =
        sendRequest("/unused", "POST", "/v1/import", QByteArray(16 << 20, 'x'), 0, &error, &cancel);
    raiser.join();
    EXPECT_EQ(error, "control request canceled");
    EXPECT_EQ(r, ControlReply{});
  }
  {  // reading from a daemon that never answers
    testing::TempDir dir;
    FakeControlDaemon daemon((dir / "control.sock").string());
    daemon.On("POST", "/v1/connect", FakeControlDaemon::Stall());
    std::atomic<bool> cancel{false};
    // The daemon has counted the request before the flag is raised, which places the cancel in the
    // reading stage. With timeout 0 there is no reading deadline, so nothing but the flag can end
    // this wait.
    std::thread raiser([&] {
      daemon.server().WaitForRequests("/v1/connect", 1);
      cancel = true;
    });
    QString error;
    const ControlReply r = sendRequest(QString::fromStdString(daemon.path()), "POST", "/v1/connect",
                                       "{}", 0, &error, &cancel);
    raiser.join();
    EXPECT_EQ(error, "control request canceled");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
  }
}

// A reply already whole when the request finds the flag raised still fails, with its status and
// body.
TEST(GuiTransport, ReplyCompleteInTheStepThatFindsTheCancel) {
  PairOpener pair;
  std::atomic<bool> cancel{false};
  // Written before the request starts; the socket pair buffers it. With the flag raised inside the
  // opener, the request meets a complete reply and a cancel together.
  pair.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  ScopedSocketOpener seam(pair.opener([&] { cancel = true; }));
  QString error;
  const ControlReply r = sendRequest("/unused", "GET", "/v1/status", {}, 5000, &error, &cancel);
  // The error text is what marks the failure. A caller that looked at status alone would see 200
  // and take the canceled request for a success.
  EXPECT_EQ(error, "control request canceled");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

// The texts of a connection that fails once open, exactly as the window shows them, for each
// way a peer can let the request down: the stream ends (before, during or after the request),
// the peer resets it with the request unread, or it never takes a long request.
TEST(GuiTransport, FailureTextsOnceOpen) {
  const QByteArray longBody(8 << 20, 'x');
  // Waits for the request without consuming it. The limit of 30 s turns a request that never comes
  // into a failed assertion instead of a hang.
  auto waitReadable = [](int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 30000) == 1;
  };
  struct Case {
    const char* name;
    QByteArray body;
    int timeoutMs;
    // Plays the peer on its end; returns once it has done its part (the end is closed after).
    std::function<void(PairOpener&)> peer;
    bool beforeRequest;  // the peer plays (and closes) before the request starts
    QString error;
    bool received;
    int code;
  };
  const Case cases[] = {
      {"the stream ends after part of a reply",
       {},
       5000,
       [](PairOpener& p) {
         p.readRequest();
         p.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
       },
       false,
       "QLocalSocket: Remote closed",
       true,
       200},
      {"the stream ends with nothing",
       {},
       5000,
       [](PairOpener& p) { p.readRequest(); },
       false,
       "QLocalSocket: Remote closed",
       false,
       0},
      {"a status line that is not HTTP, then the end",
       {},
       5000,
       [](PairOpener& p) {
         p.readRequest();
         p.write("ICY 200 OK\r\nContent-Length: 2\r\n\r\n{}");
       },
       false,
       "QLocalSocket: Remote closed",
       true,
       0},
      {"the peer is gone before the request",
       {},
       5000,
       [](PairOpener&) {},
       true,
       "QLocalSocket: Remote closed",
       false,
       0},
      {"a reset: part of a reply, the request left unread",
       {},
       5000,
       [&](PairOpener& p) {
         // The request is left unread on purpose: closing a Unix stream socket with unread data
         // resets the other end instead of ending the stream normally. The expected text is the
         // same for both.
         ASSERT_TRUE(waitReadable(p.peer));
         p.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
       },
       false,
       "QLocalSocket: Remote closed",
       true,
       200},
      {"the peer stops taking a long request and closes", longBody, 5000,
       [&](PairOpener& p) {
         // Takes at most 1000 bytes of an 8 MiB body and then closes, so the request is certain to
         // be in the middle of its write when the peer goes away.
         ASSERT_TRUE(waitReadable(p.peer));
         char bytes[1000];
         ASSERT_GT(::read(p.peer, bytes, sizeof bytes), 0);
       },
       false, "QLocalSocket: Remote closed", false, 0},
  };
  for (const Case& c : cases) {
    PairOpener pair;
    for (int fd : {pair.ours, pair.peer}) {
      const int size = 4096;  // small buffers: a long request fills them
      ::setsockopt(fd, SOL_SOCKET, fd == pair.ours ? SO_SNDBUF : SO_RCVBUF, &size, sizeof size);
    }
    // Closing is part of every case, since the end of the stream is what the request must notice.
    // A fatal assertion inside c.peer returns only from that function, so the close still happens
    // and the request is not left waiting. The -1 keeps the pair's destructor from closing a
    // reused number.
    auto play = [&] {
      c.peer(pair);
      ::close(std::exchange(pair.peer, -1));
    };
    if (c.beforeRequest) play();
    // When the peer has already played, the thread does nothing; it exists so that the join below
    // needs no condition.
    std::thread peer(c.beforeRequest ? std::function<void()>([] {}) : std::function<void()>(play));
    ScopedSocketOpener seam(pair.opener());
    QString error;
    const ControlReply r = sendRequest("/unused", c.body.isEmpty() ? "GET" : "POST", "/v1/profiles",
                                       c.body, c.timeoutMs, &error);
    peer.join();
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.statusLineCode, c.code) << c.name;
    EXPECT_EQ(r.received, c.received) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_FALSE(r.accessDenied) << c.name;
  }

  // A long request the peer never takes: the budget ends it while writing.
  PairOpener pair;
  const int size = 4096;
  ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ScopedSocketOpener seam(pair.opener());
  QString error;
  // The peer end stays open and unread, so the small send buffer fills and only the 300 ms budget
  // can end the write.
  const ControlReply r = sendRequest("/unused", "POST", "/v1/profiles", longBody, 300, &error);
  // A deadline hit while writing carries the socket's text, not the "control request timed out" of
  // the reading stage, and the comparison with a default reply shows that timedOut stays false as
  // well.
  EXPECT_EQ(error, "QLocalSocket: Socket operation timed out");
  EXPECT_EQ(r, ControlReply{});
}

TEST(GuiTransport, TraceOnlyForTheThreeGets) {
  EnvVar trace("VELTO_CONTROL_TRACE", "1");
  testing::TempDir dir;
  FakeControlDaemon daemon((dir / "control.sock").string());
  const QString address = QString::fromStdString(daemon.path());
  struct Case {
    QByteArray method;
    QString path;
    bool traced;
  };
  // The match is on the method and the exact path: a query string or a POST to a traced path is
  // enough to leave the line out.
  const Case cases[] = {
      {"GET", "/v1/status", true},      {"GET", "/v1/traffic", true},  {"GET", "/v1/version", true},
      {"GET", "/v1/status?x=1", false}, {"POST", "/v1/status", false}, {"GET", "/v1/nodes", false},
  };
  for (const Case& c : cases) {
    CapturedMessages messages;
    sendRequest(address, c.method, c.path, {}, 5000);
    const QStringList lines = messages.lines();
    ASSERT_EQ(lines.size(), c.traced ? 1 : 0) << c.path.toStdString();
    if (!c.traced) continue;
    // No route is registered on this daemon, so it answers 404, and the line still says
    // phase=done: the phase tells how far the exchange got, not whether the status was a good one.
    // The \d+ of the times would reject the -1 of an unreached stage.
    const QRegularExpression want(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z velto\\.control "
        "request_id=[0-9a-f-]{36} path=" +
        QRegularExpression::escape(c.path) +
        " phase=done win32=0 http=404 open_ms=\\d+ write_done_ms=\\d+ total_ms=\\d+ bytes=\\d+$");
    EXPECT_TRUE(want.match(lines[0]).hasMatch()) << lines[0].toStdString();
  }
}

// A listener of another uid (a Python one run by setpriv as nobody) is closed unread, on the
// service's address (through the seam, which only connects) and on another one.
// Without --control-address the program asks the daemon the command line would: the service's
// when it serves, else the user's own one (the one `velto start` runs), else the service's socket
// with its "not running" text. A fake daemon stands on each socket in turn.
TEST(GuiTransport, DefaultAddressIsTheServiceElseTheUsersOwnDaemon) {
  testing::TempDir dir;
  const QString service = QString::fromStdString((dir / "run/control.sock").string());
  const QString user = QString::fromStdString((dir / "cache/VeltoCLI/control.sock").string());
  // The fake daemons below listen from this process, so the uid given along with the service's
  // path is the test's own.
  ScopedDefaultControlAddress seam(service, ::geteuid(), user);
  // Folds the outcome into one string, 200 or the error text, so that a single comparison shows
  // whether a daemon answered and, if not, why.
  auto status = [](const QString& address) {
    QString error;
    const ControlReply r = sendRequest(address, "GET", "/v1/status", {}, 5000, &error);
    return r.status == 200 ? QStringLiteral("200") : error;
  };

  EXPECT_EQ(defaultControlAddress(), service);
  EXPECT_EQ(status(defaultControlAddress()), "Velto daemon is not running.");

  FakeControlDaemon own(user.toStdString());
  own.ServeStatus();
  EXPECT_EQ(defaultControlAddress(), user);
  EXPECT_EQ(status(defaultControlAddress()), "200");
  EXPECT_EQ(controlAddressLabel(defaultControlAddress()), "your daemon (" + user + ")");
  {
    // Both daemons serve inside this block and the service's wins. Once it is gone the user's own
    // is chosen again, and after own.Stop() the service's path returns as the fallback: the choice
    // is made at each call and is not remembered.
    FakeControlDaemon installed(service.toStdString());
    installed.ServeStatus();
    EXPECT_EQ(defaultControlAddress(), service);
    EXPECT_EQ(status(defaultControlAddress()), "200");
    EXPECT_EQ(controlAddressLabel(defaultControlAddress()),
              "the service's daemon (" + service + ")");
  }
  EXPECT_EQ(defaultControlAddress(), user);
  own.Stop();
  EXPECT_EQ(defaultControlAddress(), service);
  EXPECT_EQ(controlAddressLabel("/x/other.sock"), "the daemon at /x/other.sock");
}

// The user's socket by the XDG rule of the command line's paths.
TEST(GuiTransport, UserControlAddressFollowsTheXdgRule) {
  // The rows show that a trailing slash is not doubled, that a relative XDG_CACHE_HOME is ignored
  // in favour of HOME, and that with neither variable the result is empty instead of a path
  // relative to the working directory.
  struct Case {
    const char* cache;  // XDG_CACHE_HOME, null: unset
    const char* home;   // HOME, null: unset
    const char* want;
  } cases[] = {
      {"/c", "/h", "/c/VeltoCLI/control.sock"},
      {"/c/", "/h", "/c/VeltoCLI/control.sock"},
      {"relative", "/h", "/h/.cache/VeltoCLI/control.sock"},
      {nullptr, "/h", "/h/.cache/VeltoCLI/control.sock"},
      {nullptr, nullptr, ""},
  };
  // Copied into strings because the pointer getenv returns may no longer be valid after the setenv
  // calls in the loop.
  const std::string saved_cache =
      std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    c.cache ? setenv("XDG_CACHE_HOME", c.cache, 1) : unsetenv("XDG_CACHE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(userControlAddress(), c.want) << (c.cache ? c.cache : "-");
  }
  setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(GuiTransport, PeerOfAnotherUidIsRefusedBeforeAnyByte) {
  testing::TempDir dir;
  // The listener runs as uid 65534 and must be able to create its socket and marker file here.
  // Changing the owner takes privilege, so without it the test stops at this line.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const std::string sock = (dir / "other.sock").string();
  const std::string out = (dir / "peer.out").string();
  // The marker file is created after listen(), so once it exists a connection can succeed. The
  // script then accepts exactly two connections, one for each pass of the loop below, and prints
  // how many bytes each carried before it was closed.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.bind(sys.argv[1]); s.listen(4)\n"
      "open(sys.argv[2]+'.ready','w').close()\n"
      "for i in range(2):\n"
      "  c,_=s.accept(); n=0\n"
      "  while True:\n"
      "    b=c.recv(4096)\n"
      "    if not b: break\n"
      "    n+=len(b)\n"
      "  print(n, flush=True); c.close()\n";
  const pid_t pid = testing::Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/usr/bin/python3", "-c", script, sock, out},
                                   dir / "peer.log");
  ASSERT_TRUE(testing::WaitForPath(out + ".ready"));
  // The first pass goes through the real opening on the socket's own path. The second asks for the
  // service's address while the seam connects to the foreign listener, so the peer's uid is
  // checked even on a descriptor the seam supplied.
  for (bool service : {false, true}) {
    std::optional<ScopedSocketOpener> seam;
    if (service) {
      seam.emplace([&](const QString&) {
        return OpenedSocket{.fd = testing::ConnectUnix(sock), .error = 0};
      });
    }
    QString error;
    const ControlReply r =
        sendRequest(service ? defaultControlAddress() : QString::fromStdString(sock), "POST",
                    "/v1/login", R"({"password":"hunter2"})", 5000, &error);
    EXPECT_EQ(error, "Could not verify the Velto service.") << service;
    EXPECT_EQ(r, ControlReply{}) << service;
  }
  // The script ends only after both connections have been accepted and closed, so its exit proves
  // that the two lines of output are complete.
  EXPECT_EQ(testing::WaitExit(pid), 0);
  std::ifstream log(dir / "peer.log");
  std::stringstream got;
  got << log.rdbuf();
  EXPECT_EQ(got.str(), "0\n0\n");  // two connections, not one byte on either
}

// Run by the next test as nobody: one request to the address in VELTO_GUI_CHILD_ADDRESS.
TEST(GuiTransportChild, RequestAsThisUser) {
  const char* address = std::getenv("VELTO_GUI_CHILD_ADDRESS");
  // In a normal run of the suite the variable is absent and the test is skipped; it does its work
  // only in the child process that the parent test starts.
  if (address == nullptr) GTEST_SKIP() << "run by GuiTransport.AccessDeniedAsAnotherUser";
  QString error;
  const ControlReply r = sendRequest(address, "GET", "/v1/status", {}, 5000, &error);
  std::printf("result denied=%d error=%s\n", r.accessDenied ? 1 : 0, qPrintable(error));
}

TEST(GuiTransport, AccessDeniedAsAnotherUser) {
  testing::TempDir dir;
  const auto folder = dir / "private";
  std::filesystem::create_directory(folder);
  // Without search permission on the folder the child cannot reach the socket inside it, whatever
  // the socket's own mode is. The explicit chmod makes the result independent of the umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  FakeControlDaemon daemon((folder / "control.sock").string());
  // Set before Spawn so that the child inherits it.
  EnvVar address("VELTO_GUI_CHILD_ADDRESS", daemon.path().c_str());
  // Runs this same test binary as the other user, limited by the filter to the one child test. The
  // link is resolved here because /proc/self/exe, opened from setpriv, would name setpriv itself.
  const pid_t pid = testing::Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    std::filesystem::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=GuiTransportChild.RequestAsThisUser"},
                                   dir / "child.log");
  ASSERT_EQ(testing::WaitExit(pid), 0);
  std::ifstream log(dir / "child.log");
  std::stringstream got;
  got << log.rdbuf();
  // A search and not an equality, as the log also holds the test framework's own output around the
  // line the child prints.
  EXPECT_NE(got.str().find("result denied=1 error=Velto daemon access denied.\n"),
            std::string::npos)
      << got.str();
  EXPECT_EQ(daemon.server().Requests(), 0);
}

}  // namespace
}  // namespace velto::gui
