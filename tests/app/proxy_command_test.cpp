// The proxy command: its subcommands and value words against the fake control daemon, the listen
// grammar and its save (through the daemon and into the state file), the local preferences, and
// "proxy env" evaluated by bash, zsh and fish with curl reaching a page through microsocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/dns_servers.h"
#include "support/http_server.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using Log = std::vector<std::string>;
using Listeners = std::vector<state::Listener>;
using velto::testing::FakeControlDaemon;

// Both entries share one address, so a test can name a whole saved state with a single string. The
// names and the socks5-then-http order match the body that the daemon test below expects to see
// posted.
Listeners pair(const std::string& address) {
  return {{"local-socks", "socks5", address}, {"local-http", "http", address}};
}

// Each row seeds a state file, runs the command with no daemon listening, then compares the file
// and both output streams. A row with an empty address is a refusal, and its stored listeners must
// come through unchanged.
TEST(ProxyListen, ValuesAppliedToTheStoredListenersWithoutADaemon) {
  const Listeners kDefault = pair("127.0.0.1:1080");
  struct Case {
    const char* where;
    Listeners current;
    Words words;          // after "listen"
    std::string address;  // saved on both; empty: refused with `error`
    std::string error;
    // Compared on every row, refusals included, so a row that leaves it empty also asserts that
    // standard error stays silent.
    std::string warning;  // on standard error
  } cases[] = {
      {"a port", kDefault, {"1081"}, "127.0.0.1:1081"},
      {"any", kDefault, {"any"}, "0.0.0.0:1080"},
      {"ANY with a port", kDefault, {"ANY:8080"}, "0.0.0.0:8080"},
      {"IPv6 with a port", kDefault, {"[::1]:1081"}, "[::1]:1081"},
      {"a host", kDefault, {"192.168.1.5"}, "192.168.1.5:1080"},
      {"localhost", kDefault, {"localhost:1081"}, "localhost:1081"},
      {"a DNS name is refused: the listener binds an address of this machine",
       kDefault,
       {"proxy.lan.test"},
       "",
       "proxy listen: invalid listen host \"proxy.lan.test\": not an IP address, localhost or any"},
      {"a word is refused",
       kDefault,
       {"nonsense"},
       "",
       "proxy listen: invalid listen host \"nonsense\": not an IP address, localhost or any"},
      {"an IPv6 host stays bracketed", pair("[::1]:1080"), {"1081"}, "[::1]:1081"},
      {"a leading zero is dropped", kDefault, {"01081"}, "127.0.0.1:1081"},
      {"a sign is dropped", kDefault, {"+1081"}, "127.0.0.1:1081"},
      {"a sign is dropped after a host", kDefault, {"127.0.0.1:+1081"}, "127.0.0.1:1081"},
      {"a negative port reads as an option",
       kDefault,
       {"-5"},
       "",
       "proxy listen: flag provided but not defined: -5"},
      {"port 0", kDefault, {"0"}, "", "proxy listen: proxy port 0 out of range"},
      {"port 70000", kDefault, {"70000"}, "", "proxy listen: proxy port 70000 out of range"},
      {"a named port",
       kDefault,
       {"127.0.0.1:http"},
       "",
       "proxy listen: invalid proxy port \"http\""},
      {"IPv6 without brackets",
       kDefault,
       {"::1"},
       "",
       "proxy listen: invalid host:port \"::1\": address ::1: too many colons in address"},
      {"no host", kDefault, {":1081"}, "", "proxy listen: listen host must not be empty"},
      {"a blank value", kDefault, {" "}, "", "proxy listen: listen value must not be empty"},
      {"a command substitution",
       kDefault,
       {"$(touch x)"},
       "",
       "proxy listen: invalid listen host \"$(touch x)\""},
      {"a quote", kDefault, {"a\"b"}, "", "proxy listen: invalid listen host \"a\\\"b\""},
      {"backquotes", kDefault, {"`id`:1081"}, "", "proxy listen: invalid listen host \"`id`\""},
      {"no value",
       kDefault,
       {},
       "",
       "Usage:\n  velto proxy listen [--json] <value>\nmissing required argument: <value>"},
      {"a value then --json names the option",
       kDefault,
       {"1081", "--json"},
       "",
       "proxy listen: option --json must come before the value"},
      {"two values",
       kDefault,
       {"1081", "1082"},
       "",
       "proxy listen requires exactly one <value> argument"},
      {"three stored listeners become two",
       {{"a", "socks5", "127.0.0.1:2000"},
        {"b", "socks5", "127.0.0.1:3000"},
        {"c", "https", "127.0.0.1:4000"}},
       {"2001"},
       "127.0.0.1:2001"},
      {"a stored address with blanks gives way to the default",
       pair(" 127.0.0.1:1080 "),
       {"1082"},
       "127.0.0.1:1082",
       "",
       "warning: stored proxy listener address \" 127.0.0.1:1080 \" is invalid; using "
       "127.0.0.1:1080\n"},
      {"a full value does not read the stored address",
       pair(" 127.0.0.1:1080 "),
       {"0.0.0.0:1081"},
       "0.0.0.0:1081"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // With listen=false no control daemon answers, so the command has to save to the state file
    // itself. A new fixture per row keeps the saved file and captured output of one row out of the
    // next.
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    // Opened on the app's own paths: what the test writes is what the command reads, and what the
    // command saves is what Load returns.
    velto::testing::StateFixture stored(f.paths, false);
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
      // The PAC check at the end of the loop depends on this value. With "proxy" the save would
      // rewrite the PAC, as ALocalSaveInProxyModeRewritesThePAC shows.
      st.Mode.Transport = "veltovpn";
      st.ProxyListeners = c.current;
    }));
    Words words{"proxy", "listen"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    // Loaded before the result is looked at, since both the refusal branch and the success branch
    // compare against the file as the command left it.
    auto loaded = stored.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(f.Err(), c.warning);
    if (c.address.empty()) {
      ASSERT_FALSE(st);
      // exitStatus splits an error into the process exit code and the text to print. A value the
      // command refuses gives code 2, while a refusal by the daemon gives 1 in the next test.
      auto [code, text] = exitStatus(st.error());
      EXPECT_EQ(code, 2);
      // Just the closing line is required here, so the usage text in front of it can change
      // without breaking the row.
      if (std::string_view(c.where) == "no value") {
        EXPECT_TRUE(text.ends_with("\nmissing required argument: <value>")) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
      // Comparing the marshalled JSON covers names, schemes, addresses and order in one check.
      EXPECT_EQ(json::Marshal(loaded->ProxyListeners), json::Marshal(c.current));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(loaded->ProxyListeners.size(), 2u);
    EXPECT_EQ(loaded->ProxyListeners[0].Scheme, "socks5");
    EXPECT_EQ(loaded->ProxyListeners[1].Scheme, "http");
    EXPECT_EQ(loaded->ProxyListeners[0].Address, c.address);
    EXPECT_EQ(loaded->ProxyListeners[1].Address, c.address);
    // The local save never asks for a reconnect.
    EXPECT_EQ(f.Out(), "socks5://" + c.address + "\nhttp://" + c.address + "\n");
    // Another transport than proxy leaves the PAC alone.
    EXPECT_EQ(CurrentPACFile(f.paths), "");
  }
}

// With a daemon listening, the command posts the complete listener pair and prints from the reply.
// Each block has its own fixture, so each request log starts empty.
TEST(ProxyListen, ThroughTheDaemon) {
  {
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths, false);
    // The true in the reply is the reconnect mark. It adds the "saved; reconnect to apply" line to
    // the text form and is the applies_on_reconnect field of the JSON form.
    f.daemon.Answer("POST", "/v1/proxy/listen",
                    state::ProxyListenResult{pair("127.0.0.1:1081"), true});
    ASSERT_TRUE(f.Run({"proxy", "listen", "1081"}));
    EXPECT_EQ(
        f.daemon.Log(),
        (Log{
            R"(POST /v1/proxy/listen {"proxy_listeners":[{"name":"local-socks","scheme":"socks5","address":"127.0.0.1:1081"},{"name":"local-http","scheme":"http","address":"127.0.0.1:1081"}]})"}));
    EXPECT_EQ(f.Out(),
              "socks5://127.0.0.1:1081\nhttp://127.0.0.1:1081\nsaved; reconnect to apply\n");
  }
  {
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths, false);
    f.daemon.Answer("POST", "/v1/proxy/listen",
                    state::ProxyListenResult{pair("0.0.0.0:1080"), false});
    // The option stands before the value because the command refuses it after one.
    ASSERT_TRUE(f.Run({"proxy", "listen", "--json", "any"}));
    EXPECT_EQ(f.Out(),
              "{\n  \"socks5\": \"socks5://0.0.0.0:1080\",\n  \"http\": \"http://0.0.0.0:1080\",\n"
              "  \"applies_on_reconnect\": false\n}\n");
  }
  // In the double-quoted lines of "proxy env" these strings would run a command or end the quoted
  // text, so they must not get as far as being saved.
  for (const char* hostile : {"$(touch x)", "a\"b", "`id`"}) {
    SCOPED_TRACE(hostile);
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths, false);
    Status st = f.Run({"proxy", "listen", hostile});
    ASSERT_FALSE(st);
    EXPECT_EQ(exitStatus(st.error()).first, 2);
    // The empty log shows that the command checks the value itself and does not leave the refusal
    // to the daemon.
    EXPECT_TRUE(f.daemon.Log().empty());
  }
  {
    // The daemon's refusal leaves through mapError and nothing is stored.
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths, false);
    f.daemon.On("POST", "/v1/proxy/listen", FakeControlDaemon::ErrorReply(400, "refused here"));
    Status st = f.Run({"proxy", "listen", "1081"});
    ASSERT_FALSE(st);
    // The daemon's own text is kept behind the prefix, and the code is 1 because the words were
    // well formed and it was the daemon that said no.
    EXPECT_EQ(exitStatus(st.error()),
              (std::pair{1, std::string("velto invalid input: refused here")}));
    // This block stored no listeners of its own, so an untouched state still yields the default
    // list.
    EXPECT_EQ(json::Marshal(stored.Load()->ProxyListeners),
              json::Marshal(state::DefaultListeners()));
  }
}

// The counterpart of the table above, whose transport leaves the PAC alone. In proxy mode the PAC
// names the listener address, so a local save has to write it again and move its version on.
TEST(ProxyListen, ALocalSaveInProxyModeRewritesThePAC) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths, false);
  ASSERT_TRUE(stored.Write([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    // The version is stored as text but counted as a number: the save turns "7" into "8".
    st.Mode.PACVersion = "7";
  }));
  ASSERT_TRUE(f.Run({"proxy", "listen", "1090"}));
  EXPECT_EQ(stored.Load()->Mode.PACVersion, "8");
  // A search and not a full comparison, so the rest of the PAC text can change freely as long as
  // it names the new port.
  EXPECT_NE(CurrentPACFile(f.paths).find("127.0.0.1:1090"), std::string::npos);
}

// The request log shows what the words of a row were resolved to. A row with an empty log was
// refused before anything was sent.
TEST(ProxyCommand, SubcommandsAndValueWords) {
  // Both preference endpoints answer with this one mode, so the expected output proves that the
  // command prints the reply and not the word it sent.
  state::ModeState reply;
  reply.Transport = "proxy";
  reply.SystemProxy = "lock";
  reply.LocalNetwork = "protected";
  reply.ProxyLAN = true;
  // The expected text comes from the app's own writers, so the rows check that the mode is printed
  // and not how it is laid out.
  StringWriter reply_json;
  ASSERT_TRUE(writeModeJSON(reply_json, reply));
  StringWriter reply_text;
  writeModeText(reply_text, nullptr, reply);
  // The ports differ, unlike in the listen tests, so swapped listeners would show up here and in
  // the env rows.
  const std::string kListed = "socks5://127.0.0.1:18080\nhttp://127.0.0.1:18081\n";
  struct Case {
    const char* where;
    Words words;
    Log log;
    std::string out;
    // Expected runs of the system proxy repair: one for each row that posts a preference, none for
    // the others.
    int repairs = 0;
    // Zero marks a row that succeeds. Any other code also requires standard output to be empty.
    int code = 0;
    std::string error;
    // Leaves the daemon's status without listeners: "status --json" then prints null and succeeds,
    // while "env" fails with code 1.
    bool no_listeners = false;
  } cases[] = {
      {"no words is status", {}, {"GET /v1/status"}, kListed},
      {"--json alone is status",
       {"--json"},
       {"GET /v1/status"},
       "[\n  {\n    \"name\": \"local-socks\",\n    \"scheme\": \"socks5\",\n    \"address\": "
       "\"127.0.0.1:18080\"\n  },\n  {\n    \"name\": \"local-http\",\n    \"scheme\": \"http\",\n"
       "    \"address\": \"127.0.0.1:18081\"\n  }\n]\n"},
      {"url ignores its words", {"url", "--json"}, {"GET /v1/status"}, kListed},
      {"s is ambiguous",
       {"s"},
       {},
       "",
       0,
       2,
       "ambiguous proxy subcommand \"s\": status, system-proxy"},
      {"a blank subcommand", {""}, {}, "", 0, 2, "unknown proxy subcommand \"\""},
      {"system-proxy lock-on",
       {"system-proxy", "lock-on"},
       {R"(POST /v1/proxy/system-proxy {"value":"lock"})"},
       reply_text.str(),
       1},
      {"system-proxy l",
       {"system-proxy", "l"},
       {R"(POST /v1/proxy/system-proxy {"value":"lock"})"},
       reply_text.str(),
       1},
      {"system-proxy o",
       {"system-proxy", "o"},
       {},
       "",
       0,
       2,
       "ambiguous system_proxy value \"o\": off, on"},
      {"system-proxy x",
       {"system-proxy", "x"},
       {},
       "",
       0,
       2,
       "proxy system-proxy expects on, off, or lock"},
      {"system-proxy with two values",
       {"system-proxy", "on", "off"},
       {},
       "",
       0,
       2,
       "proxy system-proxy accepts at most one on|off|lock argument"},
      {"proxy-lan o", {"proxy-lan", "o"}, {}, "", 0, 2, "ambiguous proxy_lan value \"o\": off, on"},
      {"proxy-lan maybe",
       {"proxy-lan", "maybe"},
       {},
       "",
       0,
       2,
       "proxy proxy-lan expects on or off"},
      {"proxy-lan on --json",
       {"proxy-lan", "on", "--json"},
       {R"(POST /v1/proxy/proxy-lan {"value":"on"})"},
       reply_json.str(),
       1},
      {"repair -- x",
       {"repair", "--", "x"},
       {},
       "",
       0,
       2,
       "proxy repair does not accept positional arguments"},
      {"status --json without listeners",
       {"status", "--json"},
       {"GET /v1/status"},
       "null\n",
       0,
       0,
       "",
       true},
      {"env without listeners",
       {"env"},
       {"GET /v1/status"},
       "",
       0,
       1,
       "proxy listeners not configured",
       true},
      {"env z",
       {"env", "--shell", "z"},
       {"GET /v1/status"},
       "export ALL_PROXY=\"socks5://127.0.0.1:18080\"\nexport "
       "HTTP_PROXY=\"http://127.0.0.1:18081\"\n"
       "export HTTPS_PROXY=\"http://127.0.0.1:18081\"\n"},
      {"env b",
       {"env", "--shell=b"},
       {"GET /v1/status"},
       "export ALL_PROXY=\"socks5://127.0.0.1:18080\"\nexport "
       "HTTP_PROXY=\"http://127.0.0.1:18081\"\n"
       "export HTTPS_PROXY=\"http://127.0.0.1:18081\"\n"},
      {"env f",
       {"env", "--shell", "f"},
       {"GET /v1/status"},
       "set -gx ALL_PROXY \"socks5://127.0.0.1:18080\"\nset -gx HTTP_PROXY "
       "\"http://127.0.0.1:18081\"\n"
       "set -gx HTTPS_PROXY \"http://127.0.0.1:18081\"\n"},
      {"env p",
       {"env", "--shell", "p"},
       {"GET /v1/status"},
       "$env:ALL_PROXY = \"socks5://127.0.0.1:18080\"\n$env:HTTP_PROXY = "
       "\"http://127.0.0.1:18081\"\n"
       "$env:HTTPS_PROXY = \"http://127.0.0.1:18081\"\n"},
      {"env po and pow",
       {"env", "--shell", "pow"},
       {"GET /v1/status"},
       "$env:ALL_PROXY = \"socks5://127.0.0.1:18080\"\n$env:HTTP_PROXY = "
       "\"http://127.0.0.1:18081\"\n"
       "$env:HTTPS_PROXY = \"http://127.0.0.1:18081\"\n"},
      {"env with a blank shell is zsh",
       {"env", "--shell", " "},
       {"GET /v1/status"},
       "export ALL_PROXY=\"socks5://127.0.0.1:18080\"\nexport "
       "HTTP_PROXY=\"http://127.0.0.1:18081\"\n"
       "export HTTPS_PROXY=\"http://127.0.0.1:18081\"\n"},
      {"env pw matches nothing",
       {"env", "--shell", "pw"},
       {"GET /v1/status"},
       "",
       0,
       2,
       "unknown proxy env shell \"pw\""},
      {"env --json",
       {"env", "--json"},
       {"GET /v1/status"},
       "{\n  \"all_proxy\": \"socks5://127.0.0.1:18080\",\n  \"http_proxy\": "
       "\"http://127.0.0.1:18081\",\n  \"https_proxy\": \"http://127.0.0.1:18081\"\n}\n"},
  };
  // Words may be shortened to a prefix that fits one choice. "l" is posted as lock, but "o" fits
  // both off and on and is refused as ambiguous. The shell names "p" and "pow" give the PowerShell
  // form, while "pw" is a prefix of nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Declared before the fixture because the deps hold a pointer to it, so it has to outlive the
    // app. Being inside the loop, it counts from zero for each row.
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    velto::testing::StateFixture stored(f.paths);
    if (!c.no_listeners) {
      f.daemon.status().ProxyListeners = {{"local-socks", "socks5", "127.0.0.1:18080"},
                                          {"local-http", "http", "127.0.0.1:18081"}};
    }
    f.daemon.ServeStatus();
    // Both endpoints have an answer on every row, so a value sent to the wrong one shows up as a
    // log mismatch and not as a missing reply.
    f.daemon.Answer("POST", "/v1/proxy/system-proxy", reply);
    f.daemon.Answer("POST", "/v1/proxy/proxy-lan", reply);
    Words words{"proxy"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    // A refusal can still follow a request: an unknown env shell is noticed after the status was
    // fetched, so that row lists the GET, whereas a bad preference word leaves the log empty.
    EXPECT_EQ(f.daemon.Log(), c.log);
    EXPECT_EQ(repairs, c.repairs);
    if (c.code != 0) {
      ASSERT_FALSE(st);
      // Code 2 stands for words the command cannot accept. The env row without listeners gets 1,
      // since its words are fine and the state is what falls short.
      EXPECT_EQ(exitStatus(st.error()), (std::pair{c.code, c.error}));
      EXPECT_EQ(f.Out(), "");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.Out(), c.out);
  }
}

// Without a value, the two preference subcommands show the stored mode. They read it from the
// state file even though a daemon is listening, and must not set off the repair that a change
// does.
TEST(ProxyCommand, PreferenceShowsRunNoRepair) {
  int repairs = 0;
  DaemonAppFixture f(RepairCountingDeps(&repairs));
  velto::testing::StateFixture stored(f.paths);
  ASSERT_TRUE(f.Run({"proxy", "proxy-lan"}));
  ASSERT_TRUE(f.Run({"proxy", "system-proxy", "--json"}));
  EXPECT_TRUE(f.daemon.Log().empty());
  EXPECT_EQ(repairs, 0);
  // One writer collects both expected outputs in the order of the runs, text and then JSON,
  // because the fixture's output keeps growing from run to run.
  StringWriter w;
  writeModeText(w, nullptr, stored.Load()->Mode);
  ASSERT_TRUE(writeModeJSON(w, stored.Load()->Mode));
  EXPECT_EQ(f.Out(), w.str());
}

// With no daemon the preference goes straight into the state file, and the repair still runs once.
// Among these rows just system-proxy on in proxy mode leaves a PAC behind.
TEST(ProxyCommand, PreferencesWithoutADaemon) {
  struct Case {
    const char* where;
    std::string transport;
    Words words;
    // An empty local_network skips that check. The system proxy is compared on every row, so the
    // proxy-lan rows expect the "off" they started from.
    std::string system_proxy, local_network;
    bool pac;
    // The row that switches off starts from "on", so it cannot pass unless the value was really
    // saved.
    std::string system_proxy_before = "off";
  } cases[] = {
      {"system-proxy on in proxy mode rewrites the PAC",
       "proxy",
       {"system-proxy", "on"},
       "on",
       "",
       true},
      {"system-proxy on in another mode", "veltovpn", {"system-proxy", "on"}, "on", "", false},
      {"system-proxy off in proxy mode", "proxy", {"system-proxy", "off"}, "off", "", false, "on"},
      {"system-proxy lock in proxy mode", "proxy", {"system-proxy", "lock"}, "lock", "", false},
      {"proxy-lan on stores protected", "veltovpn", {"proxy-lan", "on"}, "off", "protected", false},
      {"proxy-lan off stores direct", "veltovpn", {"proxy-lan", "off"}, "off", "direct", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs), /*listen=*/false);
    velto::testing::StateFixture stored(f.paths, false);
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
      st.Mode.Transport = c.transport;
      // A known version lets the check below tell an untouched one from one that was counted up,
      // as a listen save does.
      st.Mode.PACVersion = "7";
      st.Mode.SystemProxy = c.system_proxy_before;
      // Starts at the opposite of what a proxy-lan row expects, so a run that saves nothing fails:
      // the row wanting direct starts as protected, and the one wanting protected starts as
      // direct.
      st.Mode.LocalNetwork = c.local_network == "direct" ? "protected" : "direct";
    }));
    Words words{"proxy"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(repairs, 1);
    auto loaded = stored.Load();
    EXPECT_EQ(loaded->Mode.SystemProxy.str(), c.system_proxy);
    if (!c.local_network.empty()) {
      EXPECT_EQ(loaded->Mode.LocalNetwork.str(), c.local_network);
      // ProxyLAN restates the same choice as a boolean and has to agree with it: protected goes
      // with true, direct with false.
      EXPECT_EQ(loaded->Mode.ProxyLAN, c.local_network == "protected");
    }
    // The system-proxy change rewrites the PAC but leaves its version alone.
    EXPECT_EQ(loaded->Mode.PACVersion, "7");
    EXPECT_EQ(CurrentPACFile(f.paths).empty(), !c.pac);
  }
}

// "proxy env" as the shells evaluate it: curl then reaches a loopback page through the SOCKS5
// server listening on the saved address.
TEST(ProxyEnv, ShellsEvaluateItAndCurlGoesThroughALiveProxy) {
  // curl has to print exactly this text, which proves the whole round trip.
  velto::testing::LoopbackHTTPServer page("through the proxy\n");
  // Picked up front because the number is needed twice: as an argument to microsocks and as the
  // listener port saved below.
  auto port = velto::testing::FreePort("127.0.0.1");
  ASSERT_TRUE(port) << port.error().Message();
  // Declared before the reaper, so on the way out the server is stopped first and its log
  // directory is removed afterwards.
  velto::testing::TempDir logs;
  const pid_t socks = velto::testing::Spawn(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(*port)}, logs / "microsocks.log");
  // Must come before the reaper exists: kill with a pid of 0 or -1 would signal a whole process
  // group or every process it may reach.
  ASSERT_GT(socks, 0);
  // Stops the server on every way out, including an ASSERT that returns early, and waits for it so
  // that no zombie stays behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      velto::testing::WaitExit(pid);
    }
  } reap{socks};
  // Spawn may return before the server accepts connections, and without this wait the first curl
  // could be refused.
  ASSERT_TRUE(velto::testing::WaitForTCP("127.0.0.1", *port));

  // With no daemon, both the save and "proxy env" work from the state file, so the test follows an
  // address from there into the shells.
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths, false);
  ASSERT_TRUE(f.Run({"proxy", "listen", std::to_string(*port)}));
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  // bash and zsh evaluate the text of the file named by $1. fish sources the file, and its $argv
  // counts from 1.
  struct Shell {
    std::string name, eval;
  } shells[] = {
      {"bash", "eval \"$(cat \"$1\")\""},
      {"zsh", "eval \"$(cat \"$1\")\""},
      {"fish", "source $argv[1]"},
  };
  int fetched = 0;
  for (const Shell& s : shells) {
    SCOPED_TRACE(s.name);
    // Output accumulates in the fixture, so this shell's lines begin where the earlier output
    // ended. For the first shell that skips the two URLs printed by "proxy listen".
    const size_t seen = f.Out().size();
    ASSERT_TRUE(f.Run({"proxy", "env", "--shell", s.name}));
    const std::string lines = f.Out().substr(seen);
    const std::string file = (f.dir / ("env." + s.name)).string();
    velto::testing::WriteFile(file, lines);
    const std::string script =
        s.eval + "; curl -s --max-time 30 --noproxy '' --proxy \"$ALL_PROXY\" " + url;
    // After -c and the script, bash and zsh take the next word as $0, so the shell's name fills
    // that place and the file becomes $1. fish has no such place, and the file is its first
    // argument.
    std::vector<std::string> argv =
        s.name == "fish" ? std::vector<std::string>{"fish", "-c", script, file}
                         : std::vector<std::string>{s.name, "-c", script, s.name, file};
    auto got = velto::testing::CommandOutput(argv);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "through the proxy\n") << lines;
    ++fetched;
    // The count adds up over the shells, so the third one waits for three requests and cannot pass
    // on the fetches of the first two.
    EXPECT_TRUE(page.WaitForRequests(fetched));
  }
}

}  // namespace
}  // namespace velto::app
