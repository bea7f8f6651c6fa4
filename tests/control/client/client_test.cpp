/*
 * Runs the control client against real Unix sockets served from a thread of the test process, and
 * checks both directions: the bytes the client sends, and the record or error it makes of the
 * bytes it gets back. ClientTest redirects the path lookups into a temporary folder, so a test
 * chooses which daemon exists by starting a CannedServer on the user's or the service's address
 * before it calls the client. The server stores a request before it answers, so a test may read
 * the request as soon as its call has returned. The timeout tests swap in other clocks and servers
 * that stay silent.
 */
#include "control/client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "base/format.h"
#include "base/loop_clock.h"
#include "control/client/sync_call.h"
#include "platform/pipe/pipe.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::control::client {
namespace {

using velto::testing::IoLoop;
using velto::testing::TempDir;

// What a canned server got: the request's raw bytes, one entry per request.
struct Seen {
  // Guards requests and connections, which the server thread writes while the test thread reads
  // them. cv is signalled after a request has been stored.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requests;
  // Counts accepted connections, raised before anything is read, so a client that connects and
  // sends nothing is counted too.
  int connections = 0;
};

// A control socket that answers every request with the bytes the test gives, on a thread of
// its own, with blocking sockets: the client under test is the only Asio side.
class CannedServer {
 public:
  // reply(request bytes) -> response bytes; an empty reply holds the connection open unanswered.
  CannedServer(std::string path, std::function<std::string(const std::string&)> reply)
      : reply_(std::move(reply)) {
    // Listening starts in the constructor, ahead of the thread, so a client may dial as soon as
    // the object exists and needs no retry.
    Result<pipe::Listener> l = pipe::Listen(path, 0666);
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // Started last, because Serve uses listener_ from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses this object's members, so it must be joined before they go; destroying a
  // std::thread that is still joinable would end the process.
  ~CannedServer() { Stop(); }

  void Stop() {
    // The exchange lets just the first call through, so a test can stop a server early and the
    // destructor's second call does nothing. The order below matters: the flag is set first,
    // shutdown then wakes the poll, and the listener is closed after the join, when Serve can no
    // longer be using its descriptor.
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    listener_.Close();
  }
  Seen& seen() { return seen_; }
  // Blocks until n requests have arrived (the client's progress, not a fixed time).
  void WaitRequests(size_t n) {
    std::unique_lock lock(seen_.mu);
    // The condition looks at the count, so requests that came before the wait are not missed. n is
    // the total since the server started, not the number of new ones: a test waiting for its
    // second request passes 2.
    seen_.cv.wait(lock, [&] { return seen_.requests.size() >= n; });
  }
  int connections() {
    std::lock_guard lock(seen_.mu);
    return seen_.connections;
  }
  std::string request(size_t i) {
    std::lock_guard lock(seen_.mu);
    // Returns a copy made under the lock, since a later push_back may move the stored strings. An
    // index with no request throws.
    return seen_.requests.at(i);
  }

 private:
  void Serve() {
    // Connections whose request got an empty reply. They stay open until the loop ends, because
    // closing one would show the client an end of stream instead of a daemon that keeps silent.
    std::vector<int> held;
    for (;;) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // Waits without a time limit, so Stop has to wake it. The flag is tested after the wait
      // because the shutdown makes poll return although no client has come.
      if (::poll(&p, 1, -1) < 0 || stopped_) break;
      // Connections are handled one after another, each read and answered before the next accept.
      // The close-on-exec flag keeps the descriptor out of programs the test process starts.
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopped_) break;
        continue;
      }
      {
        std::lock_guard lock(seen_.mu);
        ++seen_.connections;
      }
      std::string req = ReadRequest(c);
      // Runs on the server thread and outside the lock, so a reply function that keeps state must
      // make it fit for two threads, as the atomic counter in the last test does.
      std::string out = reply_(req);
      {
        std::lock_guard lock(seen_.mu);
        // Stored before the answer is sent. The other way round, a client could return from its
        // call and the test could ask for a request that is not in the list yet.
        seen_.requests.push_back(req);
      }
      seen_.cv.notify_all();
      if (out.empty()) {
        held.push_back(c);
        continue;
      }
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  // Reads until the header and the announced body are complete, however the bytes are split over
  // receives. If the peer closes or the read fails first, it returns what has come so far,
  // possibly nothing.
  static std::string ReadRequest(int c) {
    std::string data;
    char buf[4096];
    for (;;) {
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = end + 4;
        size_t cl = data.find("Content-Length: ");
        // The name with its colon and space is 16 characters long, and stoul stops at the line
        // end. A header block of 100 bytes, blank line included, with a length of 3 gives 103
        // bytes to wait for. The position test ignores the same words inside a body; without the
        // header the request ends at the blank line.
        if (cl != std::string::npos && cl < end) want += std::stoul(data.substr(cl + 16));
        if (data.size() >= want) return data;
      }
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  std::function<std::string(const std::string&)> reply_;
  pipe::Listener listener_;
  // Set by the thread that calls Stop and read by the server thread without the lock, hence
  // atomic.
  std::atomic<bool> stopped_{false};
  Seen seen_;
  std::thread thread_;
};

// The length is computed from the body, so a case can't announce a wrong one. An empty content
// type leaves that header out, which is how the tests send a reply with no declared type.
std::string Response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string JSONReply(int status, std::string_view reason, std::string_view body) {
  return Response(status, reason, "application/json", body);
}

// Needs a request that contains the blank line, as a completely read one does; the 4 skips the
// blank line's own bytes.
std::string BodyOf(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

// A user's paths and the service's, under one temporary folder, with the resolvers pointed at
// them for the test's life.
class ClientTest : public ::testing::Test {
 protected:
  // Creates the two folders but no sockets: an address has a listener just while a test runs a
  // server on it.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "service");
    std::filesystem::create_directories(dir_ / "user");
    service_.ControlAddr = (dir_ / "service" / "control.sock").string();
    service_.SocketPath = service_.ControlAddr;
    user_.ControlAddr = (dir_ / "user" / "control.sock").string();
    user_.SocketPath = user_.ControlAddr;
    // Saved before being replaced, as the resolvers are globals shared with other tests in the
    // process. The replacements capture this fixture, so TearDown must put the old ones back
    // before it is destroyed.
    saved_paths_ = config::resolvePathsFunc;
    saved_service_ = config::resolveServicePathsFunc;
    config::resolvePathsFunc = [this]() -> Result<config::Paths> { return user_; };
    config::resolveServicePathsFunc = [this]() -> Result<config::Paths> { return service_; };
  }
  void TearDown() override {
    config::resolvePathsFunc = saved_paths_;
    config::resolveServicePathsFunc = saved_service_;
  }

  // Runs one call on the loop and returns its error (empty on success).
  template <typename F>
  Error Call(F f) {
    // f is handed over as a parameter and not captured, so it lives in the coroutine's frame until
    // the awaited call has ended. The record of a successful call is dropped; tests that need it
    // run their own coroutine.
    return loop_.Run([](F f) -> boost::asio::awaitable<Error> {
      auto r = co_await f();
      co_return r ? Error() : r.error();
    }(std::move(f)));
  }

  // Declared first and so destroyed last, after the loop and the paths that refer to the folder.
  TempDir dir_;
  config::Paths service_, user_;
  std::function<Result<config::Paths>()> saved_paths_, saved_service_;
  SystemClock& clock_ = SystemClock::Default();
  IoLoop loop_;
};

// Each case is a complete reply, the sentinel the error must match and its exact message. A null
// sentinel means that just the message is compared.
TEST_F(ClientTest, ClassifiesEveryStatusOffTheWire) {
  struct Case {
    std::string reply;
    const Error* sentinel;
    std::string text;
  };
  // A JSON error body supplies the message, while a reply without one gets a text made from the
  // status line. The two 404 rows show why the body matters: JSON means that a handler found no
  // such thing, plain text that the daemon has no such route.
  const Case cases[] = {
      {JSONReply(400, "Bad Request", R"({"error":"velto invalid input: profile is required"})"),
       &ErrInvalidInput, "velto invalid input: profile is required"},
      {Response(400, "Bad Request", "text/plain", "oops"), &ErrInvalidInput,
       "velto invalid input: 400 Bad Request"},
      {JSONReply(401, "Unauthorized", R"({"error":"velto authentication error"})"),
       &ErrAuthentication, "velto authentication error"},
      {JSONReply(403, "Forbidden", R"({"error":"velto authentication error: nope"})"),
       &ErrAuthentication, "velto authentication error: nope"},
      {JSONReply(404, "Not Found", R"({"error":"velto resource not found: node x"})"), &ErrNotFound,
       "velto resource not found: node x"},
      {Response(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n"),
       &api::errControlRouteNotFound,
       "velto resource not found: control route not found: 404 Not Found"},
      {JSONReply(406, "Not Acceptable", R"({"error":"velto favorite limit reached"})"),
       &ErrFavoriteLimitReached, "velto favorite limit reached"},
      {JSONReply(409, "Conflict", R"({"error":"control version mismatch: client=2 server=1"})"),
       &ErrControlVersionMismatch,
       "velto control version mismatch: control version mismatch: client=2 server=1"},
      {JSONReply(424, "Failed Dependency", R"({"error":"velto safety invariant failed"})"),
       &ErrSafetyInvariant, "velto safety invariant failed"},
      {JSONReply(426, "Upgrade Required", R"({"error":"velto update required"})"),
       &ErrUpdateRequired, "velto update required"},
      {JSONReply(429, "Too Many Requests", R"({"error":"velto request rate limited: later"})"),
       &ErrRateLimited, "velto request rate limited: later"},
      {JSONReply(501, "Not Implemented", R"({"error":"velto control route not implemented"})"),
       &ErrControlRouteNotImplemented, "velto control route not implemented"},
      {Response(500, "Internal Server Error", "", ""), nullptr,
       "control request failed: 500 Internal Server Error"},
      {JSONReply(500, "Internal Server Error", R"({"error":"state file is damaged"})"), nullptr,
       "state file is damaged"},
      // A reason phrase of the server's own is what the status text carries.
      {Response(503, "Busy Now", "", ""), nullptr, "control request failed: 503 Busy Now"},
      {JSONReply(200, "OK", "{"), nullptr, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Made anew in each pass on the same address; the previous one is stopped and closed at the
    // end of its pass, which frees the path.
    CannedServer server(user_.ControlAddr, [&](const std::string&) { return c.reply; });
    Client client = NewDirectClient(user_, clock_);
    Error err = Call([&] { return client.Status(Context::Background()); });
    // The status line, such as "HTTP/1.1 400 Bad Request", names the failing case in the output.
    std::string where = c.reply.substr(0, c.reply.find("\r\n"));
    EXPECT_EQ(err.Message(), c.text) << "where: " << where;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.sentinel)) << "where: " << where;
    }
    // A daemon that replied is there, whatever it said, so not even the cut-off JSON of the 200
    // case may count as unavailable.
    EXPECT_FALSE(errors::Is(err, ErrDaemonUnavailable)) << "where: " << where;
  }
}

TEST_F(ClientTest, DecodesSuccessIgnoringUnknownKeys) {
  CannedServer server(user_.ControlAddr, [](const std::string&) {
    return JSONReply(200, "OK",
                     R"({"daemon_state":"running","future_key":[1]})"
                     "\n");
  });
  Client client = NewDirectClient(user_, clock_);
  // The client is passed by value into the coroutine. On failure the error's message is returned
  // in place of the state, so a failed comparison prints the reason.
  auto st = loop_.Run([](Client c) -> boost::asio::awaitable<std::string> {
    auto r = co_await c.Status(Context::Background());
    co_return r ? r->DaemonState : r.error().Message();
  }(client));
  EXPECT_EQ(st, "running");
  std::string req = server.request(0);
  EXPECT_TRUE(req.starts_with("GET /v1/status HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("X-Velto-Control-Version: 1\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Content-Type"), std::string::npos) << "a GET has no body: " << req;
}

// Goes through three stages with one client: both servers up, the service's stopped, both gone.
// The same client is used throughout, so the addresses must be tried afresh for each call.
TEST_F(ClientTest, ServiceSocketFirstThenTheUsersAndBothFailuresInOrder) {
  auto ok = [](const std::string&) {
    return JSONReply(200, "OK", R"({"daemon_state":"running"})");
  };
  Client client = NewClient(user_, clock_);
  ASSERT_EQ(client.Addresses(),
            (std::vector<std::string>{service_.ControlAddr, user_.ControlAddr}));
  {
    CannedServer service(service_.ControlAddr, ok);
    CannedServer user(user_.ControlAddr, ok);
    EXPECT_FALSE(Call([&] { return client.Status(Context::Background()); }));
    EXPECT_EQ(service.connections(), 1);
    // Zero here shows that the user's socket is not even dialed while the service answers;
    // counting requests alone would miss an idle connection.
    EXPECT_EQ(user.connections(), 0);
    service.Stop();
    EXPECT_FALSE(Call([&] { return client.Status(Context::Background()); }));
    EXPECT_EQ(user.connections(), 1);
  }
  // Both servers went out of scope above, so each dial finds no socket file. The message must list
  // the two failures in the order in which they were tried.
  Error err = Call([&] { return client.Status(Context::Background()); });
  EXPECT_TRUE(errors::Is(err, ErrDaemonUnavailable));
  EXPECT_FALSE(errors::Is(err, ErrDaemonNotResponding)) << "no socket is no daemon";
  const std::string& m = err.Message();
  size_t first = m.find("dial unix " + service_.ControlAddr + ": connect: no such file");
  size_t second = m.find("dial unix " + user_.ControlAddr + ": connect: no such file");
  EXPECT_NE(first, std::string::npos) << m;
  EXPECT_NE(second, std::string::npos) << m;
  EXPECT_LT(first, second) << m;
  EXPECT_TRUE(m.starts_with("velto daemon unavailable: GET /v1/status: dial control socket: "))
      << m;
}

// Both servers run throughout, so a client that tried a second address would raise the other one's
// count; each must end at 1. A client made from the service's own paths lists that address once,
// not twice.
TEST_F(ClientTest, DirectAndServicePathClientsDialOnlyTheirOwnSocket) {
  auto ok = [](const std::string&) { return JSONReply(200, "OK", "{}"); };
  CannedServer service(service_.ControlAddr, ok);
  CannedServer user(user_.ControlAddr, ok);
  Client direct = NewDirectClient(user_, clock_);
  EXPECT_EQ(direct.Addresses(), std::vector<std::string>{user_.ControlAddr});
  EXPECT_FALSE(Call([&] { return direct.Status(Context::Background()); }));
  Client from_service = NewClient(service_, clock_);
  EXPECT_EQ(from_service.Addresses(), std::vector<std::string>{service_.ControlAddr});
  EXPECT_FALSE(Call([&] { return from_service.Status(Context::Background()); }));
  EXPECT_EQ(user.connections(), 1);
  EXPECT_EQ(service.connections(), 1);
}

// A process of another user listens on the service's path first: it must not get one byte.
TEST_F(ClientTest, SquatterOnTheServiceSocketIsRefusedAndReadsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as uid 65534";
  // The other uid needs to pass through the temporary folder and to create its socket in the
  // service folder, which the permissions of folders made by root may not allow.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir_ / "service", std::filesystem::perms::all);
  // Accepts exactly two connections, one for the login and one for the status call below, reads
  // each to its end and prints the total of bytes. A further client call in this test would need a
  // higher range, and with fewer calls the last line would not be printed.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.bind(sys.argv[1]); s.listen(4)\n"
      "print('ready',flush=True)\n"
      "n=0\n"
      "for _ in range(2):\n"
      "  c,_=s.accept()\n"
      "  while True:\n"
      "    b=c.recv(65536)\n"
      "    if not b: break\n"
      "    n+=len(b)\n"
      "  c.close()\n"
      "print(n,flush=True)\n";
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" +
                    script + "\" " + service_.ControlAddr;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  // The line is printed after bind and listen, so reading it is the wait for the socket; a client
  // started earlier might find no file there.
  ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
  if (std::string(line) != "ready\n") {
    ::pclose(p);
    GTEST_SKIP() << "setpriv could not start the squatter: " << line;
  }
  CannedServer user(user_.ControlAddr,
                    [](const std::string&) { return JSONReply(200, "OK", "{}"); });
  Client client = NewClient(user_, clock_);
  // A login carries a password: exactly the request a squatter wants.
  Error err =
      Call([&] { return client.account().Login(Context::Background(), "u", "secret", false); });
  // The squatter was passed over for the user's own daemon.
  EXPECT_FALSE(err) << err.Message();
  // One connection on the user's side shows that the refusal of the first address let the call go
  // on to the second.
  EXPECT_EQ(user.connections(), 1);
  // With the user's daemon gone the squatter's refusal names the socket and its uid.
  user.Stop();
  Error none = Call([&] { return client.Status(Context::Background()); });
  EXPECT_TRUE(errors::Is(none, ErrDaemonUnavailable));
  EXPECT_NE(none.Message().find(service_.ControlAddr + " is served by uid 65534, not by root"),
            std::string::npos)
      << none.Message();
  // Comes after both connections have ended, so the total covers the login as well as the status
  // call.
  ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
  EXPECT_STREQ(line, "0\n") << "bytes the squatter read";
  ::pclose(p);
}

TEST_F(ClientTest, EncodingEdgeCases) {
  struct Case {
    std::string name;
    // The lambdas capture nothing and take the client by reference; the client below outlives each
    // Run, so the suspended coroutine has nothing that could go stale.
    std::function<boost::asio::awaitable<Error>(Client&)> call;
    std::string request_line;
    std::string body;  // "-" for none (and then no Content-Type)
  };
  const Case cases[] = {
      {"split rules blank kind",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.split().ListSplitRules(Context::Background(), "   ");
         co_return r ? Error() : r.error();
       },
       "GET /v1/split/rules HTTP/1.1", "-"},
      {"split rules tunnel",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.split().ListSplitRules(Context::Background(), "tunnel");
         co_return r ? Error() : r.error();
       },
       "GET /v1/split/rules?kind=tunnel HTTP/1.1", "-"},
      {"split rules space and ampersand, untrimmed",
       [](Client& c) -> boost::asio::awaitable<Error> {
         // Blank kinds are dropped, but a kind with other characters is sent as given: the leading
         // space becomes '+', the inner one as well, and '&' becomes %26 so that it does not start
         // a new parameter.
         auto r = co_await c.split().ListSplitRules(Context::Background(), " a b&c");
         co_return r ? Error() : r.error();
       },
       "GET /v1/split/rules?kind=+a+b%26c HTTP/1.1", "-"},
      {"connect default",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.connection().ConnectDefault(Context::Background());
         co_return r ? Error() : r.error();
       },
       "POST /v1/connect HTTP/1.1", "{}\n"},
      {"connect group is smart",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.connection().ConnectGroup(Context::Background(), "Asia <east>");
         co_return r ? Error() : r.error();
       },
       "POST /v1/connect HTTP/1.1", "{\"group\":\"Asia \\u003ceast\\u003e\",\"smart\":true}\n"},
      {"reload split has no body",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.split().ReloadSplit(Context::Background());
         co_return r ? Error() : r.error();
       },
       "POST /v1/split/reload HTTP/1.1", "-"},
      {"proxy lan on",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.modes().SetProxyLANPreference(Context::Background(), true);
         co_return r ? Error() : r.error();
       },
       "POST /v1/proxy/proxy-lan HTTP/1.1", "{\"value\":\"on\"}\n"},
      {"language without if_source",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.settings().SetLanguage(Context::Background(), "explicit", "de");
         co_return r ? Error() : r.error();
       },
       "POST /v1/config/language HTTP/1.1", "{\"source\":\"explicit\",\"language\":\"de\"}\n"},
      {"reset api url",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.settings().ResetAPIBaseURL(Context::Background());
         co_return r ? Error() : r.error();
       },
       "DELETE /v1/config/api-url HTTP/1.1", "-"},
      {"shutdown",
       [](Client& c) -> boost::asio::awaitable<Error> {
         auto r = co_await c.daemon().Shutdown(Context::Background());
         co_return r ? Error() : r.error();
       },
       "POST /internal/shutdown HTTP/1.1", "{}\n"},
  };
  // One server takes all the cases in order, so request i belongs to case i as long as each call
  // sends a single request.
  CannedServer server(user_.ControlAddr,
                      [](const std::string&) { return JSONReply(200, "OK", "{}"); });
  Client client = NewDirectClient(user_, clock_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Error err = loop_.Run(c.call(client));
    EXPECT_FALSE(err) << "where: " << c.name << ": " << err.Message();
    std::string req = server.request(i);
    EXPECT_TRUE(req.starts_with(c.request_line + "\r\n")) << "where: " << c.name << "\n" << req;
    // A call without a body must leave out the content type too. "{}" does not fall under this: it
    // is a body, and its type must be given.
    if (c.body == "-") {
      EXPECT_EQ(BodyOf(req), "") << "where: " << c.name;
      EXPECT_EQ(req.find("Content-Type"), std::string::npos) << "where: " << c.name;
    } else {
      EXPECT_EQ(BodyOf(req), c.body) << "where: " << c.name;
      EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos)
          << "where: " << c.name;
    }
  }
  // A tab counts as blank, so no query is added.
  EXPECT_EQ(SplitRulesListPath("\t"), "/v1/split/rules");
}

// The same status with two bodies. The router's plain text means that the route is absent and
// becomes advice about the daemon's age; a JSON error from a handler must come through unchanged.
TEST_F(ClientTest, KillSwitchModeOnAnOldDaemon) {
  for (bool router_404 : {true, false}) {
    CannedServer server(user_.ControlAddr, [&](const std::string&) {
      return router_404 ? Response(404, "Not Found", "text/plain", "404 page not found\n")
                        : JSONReply(404, "Not Found", R"({"error":"velto resource not found: x"})");
    });
    Client client = NewDirectClient(user_, clock_);
    Error err = Call(
        [&] { return client.killSwitch().SetKillSwitchMode(Context::Background(), "lockdown"); });
    if (router_404) {
      EXPECT_TRUE(errors::Is(err, ErrControlRouteNotImplemented));
      EXPECT_EQ(err.Message(),
                "velto control route not implemented: Velto daemon is too old for kill-switch "
                "modes; update Velto CLI");
    } else {
      EXPECT_TRUE(errors::Is(err, ErrNotFound));
      EXPECT_FALSE(errors::Is(err, api::errControlRouteNotFound));
      EXPECT_EQ(err.Message(), "velto resource not found: x");
    }
  }
}

// An unanswered request: a plain route ends after 30 s on the client's clock, a long one has no
// timer of its own and ends only with the caller's context. A socket that took the request and
// never answered is a daemon that does not respond (with the pid that holds the socket, here
// this process), not an absent one; a call the caller cancelled says nothing about the daemon.
TEST_F(ClientTest, LongRoutesRunWithoutTheThirtySecondLimit) {
  CannedServer server(user_.ControlAddr, [](const std::string&) { return std::string(); });
  FakeClock fake;
  Client client = NewDirectClient(user_, fake);

  // Spawned with a future rather than run through Call, which would block this thread while it
  // still has to move the clock. The strand keeps the handlers of one call from running at the
  // same time.
  auto status = boost::asio::co_spawn(
      boost::asio::make_strand(loop_.executor()),
      [](Client c) -> boost::asio::awaitable<Error> {
        auto r = co_await c.Status(Context::Background());
        co_return r ? Error() : r.error();
      }(client),
      boost::asio::use_future);
  // Two waits before time moves: the request must have arrived, so that the limit strikes during
  // the wait for an answer and not while dialing, and the timer must be armed, or the advance
  // would pass before there was anything to fire.
  server.WaitRequests(1);
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(kRequestTimeout);
  Error timed_out = status.get();
  EXPECT_TRUE(errors::Is(timed_out, ErrDaemonUnavailable)) << timed_out.Message();
  // The transport error is kept as text only ("%w: %v"): the sentinel is what callers test.
  EXPECT_TRUE(timed_out.Message().ends_with("context deadline exceeded")) << timed_out.Message();
  EXPECT_TRUE(errors::Is(timed_out, ErrDaemonNotResponding)) << timed_out.Message();
  EXPECT_TRUE(timed_out.Message().starts_with(Sprintf(
      "velto daemon unavailable: daemon not responding (pid %d): GET /v1/status: ", ::getpid())))
      << timed_out.Message();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto connect = boost::asio::co_spawn(
      boost::asio::make_strand(loop_.executor()),
      [](Client c, Context ctx) -> boost::asio::awaitable<Error> {
        auto r = co_await c.connection().ConnectDefault(ctx);
        co_return r ? Error() : r.error();
      }(client, ctx),
      boost::asio::use_future);
  // Two in total: the timed-out status request is still in the list.
  server.WaitRequests(2);
  // Checked after the request has arrived and while it is unanswered. Zero also shows that the
  // first call left no timer behind.
  EXPECT_EQ(fake.PendingTimers(), 0u) << "a long route armed a time limit";
  cancel();
  Error cancelled = connect.get();
  EXPECT_TRUE(errors::Is(cancelled, ErrDaemonUnavailable));
  EXPECT_TRUE(cancelled.Message().ends_with("context canceled")) << cancelled.Message();
  EXPECT_FALSE(errors::Is(cancelled, ErrDaemonNotResponding)) << cancelled.Message();
}

}  // namespace
}  // namespace velto::control::client

namespace velto::control::client {
namespace {

// A call run on a loop clock's loop (the command line's calls): its deadline, armed on that
// clock, runs on the calling thread while it waits, and the stopped ones do not stay behind to
// hold up the next call on the same loop, which gets its answer.
TEST_F(ClientTest, DeadlinesOfACallOnTheLoopClockRunOnTheCallingThread) {
  // Counted on the server's thread, hence atomic. The postfix increment gives 0 for the first
  // request, which gets silence, and 1 for the second, which gets the status.
  std::atomic<int> requests{0};
  CannedServer server(user_.ControlAddr, [&](const std::string&) {
    if (requests++ == 0) return std::string();  // the first request is never answered
    return JSONReply(200, "OK", R"({"daemon_state":"running","daemon_pid":7})");
  });
  LoopClock loop;
  Client client = NewDirectClient(user_, loop);
  // The deadline is armed on the same loop clock that the client uses, so a single loop has to
  // drive both the socket and the timer. It is real time, 20 ms, not a clock moved by hand.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20), loop);
  Result<state::DaemonStatus> stalled = runControlCall(&loop, client.Status(ctx));
  cancel();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(errors::Is(stalled.error(), ErrDaemonNotResponding)) << stalled.error().Message();
  // Neither the context's deadline nor a limit of the request itself may remain, as a leftover
  // timer would keep the loop busy in the next call.
  EXPECT_EQ(loop.Pending(), 0u);

  Result<state::DaemonStatus> answered =
      runControlCall(&loop, client.Status(Context::Background()));
  ASSERT_TRUE(answered) << answered.error().Message();
  // The pid 7 stands in the second reply alone, so the value proves that this call got its own
  // answer after the stalled one.
  EXPECT_EQ(answered->DaemonPID, 7);
  EXPECT_EQ(loop.Pending(), 0u);
}

}  // namespace
}  // namespace velto::control::client
