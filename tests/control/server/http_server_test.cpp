// The control server's HTTP side on its own: an accept loop that outlives a process out of
// descriptors, and the caps on connections per uid and in total. The server listens on an
// abstract socket, so callers of other uids (threads that set their own credentials) reach it
// without file permissions in the way.
#include "control/server/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "support/io_loop.h"
#include "support/test_daemon.h"

namespace velto::control::server {
namespace {

// A client connection of the test's: every read ends within 30 s, so a server that stopped
// answering fails the test instead of hanging it.
class Client {
 public:
  Client() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval bound{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to the abstract name; needs no descriptor beyond the one made with the client.
  bool Connect(const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The status of the next reply; 0 when the server closed the connection (or said nothing
  // within the bound).
  int Reply() { return velto::testing::HTTPStatusOf(velto::testing::ReadHTTPReply(fd_)); }
  // One whole request and its reply.
  int Exchange() {
    Send(kRequest);
    return Reply();
  }
  // Whether the server closed the connection before any byte of a reply.
  bool ClosedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static constexpr std::string_view kRequest = "GET /v1/x HTTP/1.1\r\nHost: x\r\n\r\n";

 private:
  int fd_;
};

// Connects c as uid (and gid) from a thread that takes that identity alone: the kernel records
// the thread's credentials as the peer's.
bool ConnectAs(Client& c, uid_t uid, const std::string& name) {
  bool ok = false;
  std::thread([&] {
    if (uid != ::geteuid() &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, -1, uid, -1) != 0 ||
         ::syscall(SYS_setresuid, -1, uid, -1) != 0)) {
      return;
    }
    ok = c.Connect(name);
  }).join();
  return ok;
}

// An HTTP server answering 200 to every request (or running the handler given) on the
// connection's own strand (none runs on the pool's blocking side), serving an abstract socket on a
// loop of one thread (or more), with its durations on a fake clock that the tests move.
class Served {
 public:
  explicit Served(HTTPLimits limits = {}, int threads = 1, Handler handler = nullptr)
      : limits_(limits),
        clock_(Time::FromUnix(1700000000)),
        loop_(threads),
        server_(
            handler ? std::move(handler) : [](ResponseWriter& w, Request&) { w.Write("ok\n"); },
            limits, clock_, false, "9.9.9", HTTPServer::neverBlocks{}),
        name_("velto-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data(), name_.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    serving_ = boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()), server_.Serve(fd),
                                     boost::asio::use_future);
  }
  ~Served() {
    boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()),
                          server_.Shutdown(std::chrono::seconds(0)), boost::asio::use_future)
        .get();
    Status st = serving_.get();
    EXPECT_TRUE(!st && errors::Is(st.error(), ErrServerClosed)) << "the loop ended by itself";
  }

  FakeClock& clock() { return clock_; }
  HTTPServer& server() { return server_; }
  // Whether n connections wait for their next request after one was served: a connection that
  // has answered is idle only once it waits again.
  bool WaitIdle(size_t n) {
    return clock_.WaitForTimersAt(clock_.Monotonic() + limits_.idle_timeout, n);
  }
  const std::string& name() const { return name_; }
  // The sanitizers' first check of an object's type takes a descriptor of their own (a pipe). A
  // test that leaves the process none first lets the server meet the types of its pause (the
  // error of a failed accept, a sleep on its clock), then waits until the loop has nothing left
  // to run: while no descriptor is free, only the accept and its pause run, and nothing runs
  // there for the first time.
  void PrepareForNoDescriptors() {
    Error e = Error::FromCode(std::error_code(EMFILE, std::generic_category()));
    (void)(errors::CodeOf(e) == std::errc::too_many_files_open);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    size_t pending = clock_.PendingTimers();
    std::latch slept(1);
    boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()),
                          SleepFor(ctx, clock_, std::chrono::hours(1)),
                          [&slept](std::exception_ptr, Status) { slept.count_down(); });
    EXPECT_TRUE(clock_.WaitForTimers(pending + 1));
    Quiesce();  // the sleep waits on its timer
    cancel();
    slept.wait();
    Quiesce();
  }
  // Returns once the loop has run everything posted to it, and what that posted on its way out.
  void Quiesce() {
    std::latch idle(1);
    auto ex = loop_.executor();
    boost::asio::post(ex, [&idle, ex] { boost::asio::post(ex, [&idle] { idle.count_down(); }); });
    idle.wait();
  }
  // Whether the accept loop has returned.
  bool ended() { return serving_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  static inline int serial_ = 0;
  HTTPLimits limits_;
  FakeClock clock_;
  velto::testing::IoLoop loop_;
  HTTPServer server_;
  std::string name_;
  std::future<Status> serving_;
};

// While it lives, this process can open no descriptor: the soft limit is lowered to the lowest
// free descriptor number, so every number a new one could take is at or over the limit.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(probe, -1);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() { Restore(); }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(HTTPServerAccept, OutOfDescriptorsTheLoopPausesAndAcceptsOnceOneIsFree) {
  // The pause ends on the server's clock (here once the limit went up), or at once when one of
  // the server's own connections ends and frees its descriptor.
  for (bool own_connection : {false, true}) {
    SCOPED_TRACE(own_connection ? "one of its connections ends" : "the limit goes up");
    Served s;
    Client waiting;  // made now: no descriptor can be made later
    Client served;
    // One connection served first, and the loop readied for a time without descriptors.
    ASSERT_TRUE(served.Connect(s.name()));
    ASSERT_EQ(served.Exchange(), 200);
    ASSERT_TRUE(s.WaitIdle(1));
    s.PrepareForNoDescriptors();
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(waiting.Connect(s.name()));
    // The loop failed to take it and paused on the clock. (Checked once a descriptor is free
    // again: a failure's report needs some.)
    bool paused = s.clock().WaitForTimers(2);
    size_t open = s.server().Connections();
    used_up.Restore();
    ASSERT_TRUE(paused);
    EXPECT_FALSE(s.ended());
    EXPECT_EQ(open, 1u);
    if (own_connection) {
      served.Close();  // the clock stays where it is: the connection's end wakes the loop
    } else {
      s.clock().Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(waiting.Exchange(), 200);
    EXPECT_EQ(s.server().Connections(), own_connection ? 1u : 2u);
  }
}

// A connection's work never waits for another's, nor for the accept loop: each runs on a strand
// of its own beside the loop's, not inside it.
TEST(HTTPServerStrands, AConnectionBusyInItsHandlerHoldsUpNeitherTheLoopNorOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  Served s({}, 2, [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    if (r.path == "/go") {
      released = true;
      cv.notify_all();
    } else {
      // Bounded only so that a failure ends: the other connection's request releases it.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    w.WriteHeader(released ? 200 : 504);
  });
  Client waits, releases;
  ASSERT_TRUE(waits.Connect(s.name()));
  waits.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(releases.Connect(s.name()));
  releases.Send("GET /go HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(releases.Reply(), 200);
  EXPECT_EQ(waits.Reply(), 200);
}

// A request of which only the first bytes came: the connection is busy, not idle.
void StartRequest(Client& c) { c.Send(Client::kRequest.substr(0, 10)); }
int FinishRequest(Client& c) {
  c.Send(Client::kRequest.substr(10));
  return c.Reply();
}

TEST(HTTPServerCaps, AUidOverItsCapClosesItsOwnOldestIdleConnectionOrTheNewOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
  HTTPLimits limits;
  limits.max_conns_per_uid = 2;
  Served s(limits);
  const uid_t uid = 65534;
  Client a1, a2, a3, a4, a5;
  ASSERT_TRUE(ConnectAs(a1, uid, s.name()));
  ASSERT_TRUE(ConnectAs(a2, uid, s.name()));
  ASSERT_TRUE(ConnectAs(a3, uid, s.name()));
  EXPECT_TRUE(a1.ClosedByServer()) << "the oldest idle one gives way";
  // Served last, a2 is now the newest idle one, though a3 came after it.
  EXPECT_EQ(a3.Exchange(), 200);
  EXPECT_EQ(a2.Exchange(), 200);
  ASSERT_TRUE(s.WaitIdle(2));
  ASSERT_TRUE(ConnectAs(a4, uid, s.name()));
  EXPECT_TRUE(a3.ClosedByServer());
  // With both of the uid's connections busy, a new one is closed at once.
  StartRequest(a2);
  StartRequest(a4);
  ASSERT_TRUE(ConnectAs(a5, uid, s.name()));
  EXPECT_TRUE(a5.ClosedByServer());
  EXPECT_EQ(FinishRequest(a2), 200);
  EXPECT_EQ(FinishRequest(a4), 200);
  EXPECT_EQ(s.server().Connections(), 2u);
}

TEST(HTTPServerCaps, OtherUidsShareTheTotalAndNeverCrowdOutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
  HTTPLimits limits;
  limits.max_conns_per_uid = 2;
  limits.max_conns = 3;
  Served s(limits);
  Client b1, b2, c1, d1, e1;
  ASSERT_TRUE(ConnectAs(b1, 65534, s.name()));
  ASSERT_TRUE(ConnectAs(b2, 65534, s.name()));
  ASSERT_TRUE(ConnectAs(c1, 65533, s.name()));
  // The total is full: the oldest idle connection of any other uid gives way.
  ASSERT_TRUE(ConnectAs(d1, 65532, s.name()));
  EXPECT_TRUE(b1.ClosedByServer());
  // All three busy: a fourth uid's connection is closed at once.
  StartRequest(b2);
  StartRequest(c1);
  StartRequest(d1);
  ASSERT_TRUE(ConnectAs(e1, 65531, s.name()));
  EXPECT_TRUE(e1.ClosedByServer());
  // Root is served beside a full total, within its own cap only.
  Client r1, r2, r3;
  ASSERT_TRUE(r1.Connect(s.name()));
  ASSERT_TRUE(r2.Connect(s.name()));
  EXPECT_EQ(r1.Exchange(), 200);
  EXPECT_EQ(r2.Exchange(), 200);
  ASSERT_TRUE(s.WaitIdle(2));
  ASSERT_TRUE(r3.Connect(s.name()));
  EXPECT_EQ(r3.Exchange(), 200);
  EXPECT_TRUE(r1.ClosedByServer());
  for (Client* c : {&b2, &c1, &d1}) EXPECT_EQ(FinishRequest(*c), 200);
}

// The head the server formats itself is the very bytes Beast's serializer writes for the same
// reply, as every reply was written before; what it does not format is left to Beast.
TEST(PlainReplyHead, IsWhatBeastWritesOrLeftToIt) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keep_alive;
  };
  const std::vector<std::pair<std::string, std::string>> json = {
      {"X-Velto-Control-Version", "1"},
      {"X-Velto-Daemon-Version", "1.2.3"},
      {"Content-Type", "application/json"}};
  const std::vector<Case> cases = {
      {200, json, "{\"ok\":true}\n", true},
      {200, json, "{}\n", false},
      {200, {}, "", true},
      {404, {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}}, "x", true},
      {409, json, "{\"error\":\"e\"}\n", false},
      {413, json, "", true},
      {500, {{"X-Request-Id", "00000000-0000-0000-0000-000000000000"}}, "e", true},
      {299, {{"A", "1"}}, "b", true},                                              // no reason
      {200, {{"A", "1"}, {"B", "2"}, {"a", "3"}}, "b", true},                      // a name again
      {200, {{"Cache-Control", " \tno-store \t"}, {"X-Empty", "  "}}, "b", true},  // trimmed
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    namespace bhttp = boost::beast::http;
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(c.status));
    for (const auto& [n, v] : h.fields()) res.set(n, v);
    res.body() = c.body;
    res.keep_alive(c.keep_alive);
    res.prepare_payload();
    std::ostringstream beast;
    beast << res;
    EXPECT_EQ(PlainReplyHead(c.status, h, c.body.size(), c.keep_alive) + c.body, beast.str())
        << c.status;
  }
  for (const Case& c : std::vector<Case>{{204, json, "", true},
                                         {304, {}, "", true},
                                         {101, {}, "", true},
                                         {200, {{"Connection", "upgrade"}}, "", true},
                                         {200, {{"content-length", "3"}}, "abc", true},
                                         {200, {{"Transfer-Encoding", "chunked"}}, "", true}}) {
    Headers h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    EXPECT_EQ(PlainReplyHead(c.status, h, c.body.size(), c.keep_alive), "") << c.status;
  }
}

}  // namespace
}  // namespace velto::control::server
