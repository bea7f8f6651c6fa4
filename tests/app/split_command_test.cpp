// The split command against the fake control daemon: the request each set of words sends (method,
// target, exact body), its text, the usage errors that come before any request, and the failure
// of every subcommand without a daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/split_output.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using control::api::SplitDNSMutationResult;
using control::api::SplitDNSStatusResult;
using control::api::SplitReloadResult;
using control::api::SplitRuleMutationResult;
using control::api::SplitRulesListResult;
using control::api::SplitRulesPathResult;
using control::api::SplitRulesReloadResult;
using velto::testing::FakeControlDaemon;

// Builds the daemon's answer to a rule change. File is a fixed path that no plain-text output
// shows. For a removal the kind is empty, since the request names none, and count is the number of
// lines removed.
SplitRuleMutationResult mutation(std::string kind, std::string pattern, bool changed,
                                 int64_t count, bool reloaded) {
  return {.Kind = std::move(kind),
          .Pattern = std::move(pattern),
          .Changed = changed,
          .Count = count,
          .File = "/etc/velto/split/x.txt",
          .RuntimeReloaded = reloaded};
}

// Changed is always true here, so the DNS cases differ only in the configuration and in whether
// the runtime was reloaded.
SplitDNSMutationResult dnsMutation(config::SplitDNSConfig c, bool reloaded) {
  return {.Path = "/etc/velto/split-dns.json", .Config = std::move(c), .Changed = true,
          .RuntimeReloaded = reloaded};
}

// The expected text of the --json cases comes from writeJSON itself, so they check which value is
// printed and that nothing is added around it, not the JSON layout. A write error is only recorded
// with EXPECT, because the function still has to return a string.
template <typename T>
std::string jsonOf(const T& v) {
  StringWriter w;
  EXPECT_TRUE(writeJSON(w, v));
  return w.str();
}

// One prepared answer and the method and path it is registered under. The path carries no query,
// so the listing for one kind is registered as /v1/split/rules although its log line ends in
// ?kind=tunnel.
struct Scripted {
  std::string method, path;
  velto::testing::ScriptedReply reply;
};

// Each case runs one command against a daemon that knows one answer, then compares the request log
// and the printed text in full. The answers are built first because several cases share them.
TEST(SplitCommand, WordsRequestsAndOutput) {
  // The rules are given as block, direct, tunnel, yet the expected listing is tunnel, direct,
  // block, so the order must come from the command and not from the reply. The empty block list
  // has to appear as "<empty>" instead of being left out.
  SplitRulesListResult all{.Dir = "/etc/velto/split",
                           .Files = {{"tunnel", "/t.txt"}, {"direct", "/d.txt"}, {"block", "/b.txt"}},
                           .Rules = {{"block", std::vector<std::string>{}},
                                     {"direct", std::vector<std::string>{"lan.test"}},
                                     {"tunnel", std::vector<std::string>{"a.test", "b.test"}}}};
  // Only the rules are narrowed to one kind, as the reply to a listing by kind would be. The
  // listing then shows the [tunnel] section alone, without empty sections for the other two.
  SplitRulesListResult tunnel_only = all;
  tunnel_only.Rules = {{"tunnel", std::vector<std::string>{"a.test"}}};
  // The direct kind has an empty path, so the path command must print the lines for tunnel and
  // block and none for direct.
  SplitRulesPathResult paths{.Dir = "/etc/velto/split",
                             .Files = {{"tunnel", "/t.txt"}, {"block", "/b.txt"}, {"direct", ""}}};
  // RuntimeReloaded keeps its default here, and that case expects "runtime reload skipped, restart
  // runtime to apply". The total of 7 comes back as "validated 7 split rule(s)", and the two
  // servers are joined by a bare comma, unlike the comma and space of the DNS status.
  SplitReloadResult reload;
  reload.Result = "validated";
  reload.Rules.TotalRules = 7;
  reload.DNS.Config.Policy = "dual-explicit";
  reload.DNS.Config.LocalDirectDNS = {"223.5.5.5", "119.29.29.29"};
  // The same reply without local servers but with a reloaded runtime. The local_dns part must then
  // vanish from the line altogether, not appear empty.
  SplitReloadResult reload_plain = reload;
  reload_plain.DNS.Config.LocalDirectDNS.clear();
  reload_plain.RuntimeReloaded = true;
  // Reloading only the rules has its own reply type and its own ending: without a reloaded runtime
  // the line says "reconnect to apply", not "restart runtime to apply".
  SplitRulesReloadResult rules_reload{.Result = "validated", .TotalRules = 3,
                                      .Files = {{"tunnel", 3}}};
  // FakeIPEnabled is left unset, which is different from false. Unset prints "enabled (default)",
  // true prints "enabled (user)" and false prints "disabled (user)", so a default must not be
  // shown as the user's own choice.
  SplitDNSStatusResult dns_status{.Path = "/etc/velto/split-dns.json",
                                  .Config = {.Policy = "dual-auto",
                                             .LocalDirectDNS = {"223.5.5.5", "1.1.1.1:53"}}};
  const SplitDNSMutationResult fake_off =
      dnsMutation({.Policy = "dual-explicit", .FakeIPEnabled = false}, true);

  // The words cover short forms as well as full ones: "t" stands for tunnel, "proxy" is an alias
  // of it, "dns s" is status, and "dns l s" is local set. The log line must carry the resolved
  // name, as in "kind":"tunnel". A policy is the exception: "Dual-Auto" travels as typed, and only
  // the reply shows it in lower case.
  struct Case {
    const char* where;
    Words words;
    Scripted reply;
    std::string request;  // the one request's log line
    // The whole of standard output. The reload line depends on two flags in a rule change: an add
    // with Changed false and RuntimeReloaded true prints "already exists" and nothing more,
    // because no rule took effect. The last case guards the terminal: an escape byte in a rule
    // must come out as the four characters \x1b, not as the byte itself.
    std::string out;
  } cases[] = {
      {"add with a kind prefix, reloaded",
       {"split", "rules", "add", "t", "example.com"},
       {"POST", "/v1/split/rules/add",
        FakeControlDaemon::JSON(mutation("tunnel", "example.com", true, 1, true))},
       R"(POST /v1/split/rules/add {"kind":"tunnel","pattern":"example.com"})",
       "added tunnel: example.com\nactive runtime reloaded\n"},
      {"add of a rule that stands already",
       {"split", "rules", "add", "tunnel", "example.com"},
       {"POST", "/v1/split/rules/add",
        FakeControlDaemon::JSON(mutation("tunnel", "example.com", false, 0, true))},
       R"(POST /v1/split/rules/add {"kind":"tunnel","pattern":"example.com"})",
       "already exists tunnel: example.com\n"},
      {"add --json between the words",
       {"split", "rules", "add", "--json", "direct", "x.test"},
       {"POST", "/v1/split/rules/add",
        FakeControlDaemon::JSON(mutation("direct", "x.test", true, 1, false))},
       R"(POST /v1/split/rules/add {"kind":"direct","pattern":"x.test"})",
       jsonOf(mutation("direct", "x.test", true, 1, false))},
      {"list through the alias asks for tunnel",
       {"split", "rules", "list", "proxy"},
       {"GET", "/v1/split/rules", FakeControlDaemon::JSON(tunnel_only)},
       "GET /v1/split/rules?kind=tunnel",
       "[tunnel]\n  a.test\n"},
      {"rules alone lists every kind in the fixed order",
       {"split", "rules"},
       {"GET", "/v1/split/rules", FakeControlDaemon::JSON(all)},
       "GET /v1/split/rules",
       "[tunnel]\n  a.test\n  b.test\n[direct]\n  lan.test\n[block]\n  <empty>\n"},
      {"rules --json",
       {"split", "rules", "--json"},
       {"GET", "/v1/split/rules", FakeControlDaemon::JSON(all)},
       "GET /v1/split/rules",
       jsonOf(all)},
      {"path skips a kind without a file",
       {"split", "rules", "path"},
       {"GET", "/v1/split/rules/path", FakeControlDaemon::JSON(paths)},
       "GET /v1/split/rules/path",
       "dir: /etc/velto/split\ntunnel: /t.txt\nblock: /b.txt\n"},
      {"remove sends no kind; nothing removed prints no reload line",
       {"split", "rules", "remove", "example.com"},
       {"POST", "/v1/split/rules/remove",
        FakeControlDaemon::JSON(mutation("", "example.com", false, 0, true))},
       R"(POST /v1/split/rules/remove {"pattern":"example.com"})",
       "removed 0 rule(s)\n"},
      {"remove of two lines",
       {"split", "rules", "remove", "example.com"},
       {"POST", "/v1/split/rules/remove",
        FakeControlDaemon::JSON(mutation("", "example.com", true, 2, true))},
       R"(POST /v1/split/rules/remove {"pattern":"example.com"})",
       "removed 2 rule(s)\nactive runtime reloaded\n"},
      {"rules reload without a runtime",
       {"split", "rules", "reload"},
       {"POST", "/v1/split/rules/reload", FakeControlDaemon::JSON(rules_reload)},
       "POST /v1/split/rules/reload",
       "validated 3 split rule(s); reconnect to apply\n"},
      {"rules reload --json",
       {"split", "rules", "reload", "--json"},
       {"POST", "/v1/split/rules/reload", FakeControlDaemon::JSON(rules_reload)},
       "POST /v1/split/rules/reload",
       jsonOf(rules_reload)},
      {"split reload with two local servers",
       {"split", "reload"},
       {"POST", "/v1/split/reload", FakeControlDaemon::JSON(reload)},
       "POST /v1/split/reload",
       "validated 7 split rule(s); dns_policy=dual-explicit local_dns=223.5.5.5,119.29.29.29; "
       "runtime reload skipped, restart runtime to apply\n"},
      {"split reload without local servers, reloaded",
       {"split", "reload"},
       {"POST", "/v1/split/reload", FakeControlDaemon::JSON(reload_plain)},
       "POST /v1/split/reload",
       "validated 7 split rule(s); dns_policy=dual-explicit; active runtime reloaded\n"},
      {"dns alone is the status",
       {"split", "dns"},
       {"GET", "/v1/split/dns", FakeControlDaemon::JSON(dns_status)},
       "GET /v1/split/dns",
       "dns_policy: dual-auto\nfake_ip: enabled (default)\nlocal_dns: 223.5.5.5, 1.1.1.1:53\n"},
      {"dns --json",
       {"split", "dns", "--json"},
       {"GET", "/v1/split/dns", FakeControlDaemon::JSON(dns_status)},
       "GET /v1/split/dns",
       jsonOf(dns_status)},
      {"dns s is the status",
       {"split", "dns", "s"},
       {"GET", "/v1/split/dns", FakeControlDaemon::JSON(dns_status)},
       "GET /v1/split/dns",
       "dns_policy: dual-auto\nfake_ip: enabled (default)\nlocal_dns: 223.5.5.5, 1.1.1.1:53\n"},
      {"local set keeps the servers' order around --json",
       {"split", "dns", "local", "set", "223.5.5.5", "--json", "119.29.29.29"},
       {"POST", "/v1/split/dns/local", FakeControlDaemon::JSON(fake_off)},
       R"(POST /v1/split/dns/local {"local_direct_dns":["223.5.5.5","119.29.29.29"]})",
       jsonOf(fake_off)},
      {"local s resolves to set",
       {"split", "dns", "l", "s", "9.9.9.9"},
       {"POST", "/v1/split/dns/local", FakeControlDaemon::JSON(fake_off)},
       R"(POST /v1/split/dns/local {"local_direct_dns":["9.9.9.9"]})",
       "dns_policy: dual-explicit\nfake_ip: disabled (user)\nlocal_dns: <empty>\n"
       "active runtime reloaded\n"},
      {"local clear",
       {"split", "dns", "local", "clear"},
       {"DELETE", "/v1/split/dns/local", FakeControlDaemon::JSON(fake_off)},
       "DELETE /v1/split/dns/local",
       "dns_policy: dual-explicit\nfake_ip: disabled (user)\nlocal_dns: <empty>\n"
       "active runtime reloaded\n"},
      {"policy sends the word as typed",
       {"split", "dns", "policy", "Dual-Auto"},
       {"POST", "/v1/split/dns/policy",
        FakeControlDaemon::JSON(dnsMutation({.Policy = "dual-auto", .FakeIPEnabled = true}, false))},
       R"(POST /v1/split/dns/policy {"policy":"Dual-Auto"})",
       "dns_policy: dual-auto\nfake_ip: enabled (user)\nlocal_dns: <empty>\n"},
      {"fake-ip off prints the three lines",
       {"split", "dns", "fake-ip", "off"},
       {"POST", "/v1/split/dns/fake-ip",
        FakeControlDaemon::JSON(dnsMutation({.Policy = "dual-explicit", .FakeIPEnabled = false},
                                            false))},
       R"(POST /v1/split/dns/fake-ip {"enabled":false})",
       "dns_policy: dual-explicit\nfake_ip: disabled (user)\nlocal_dns: <empty>\n"},
      {"fake-ip alone prints only its line",
       {"split", "dns", "fake-ip"},
       {"GET", "/v1/split/dns", FakeControlDaemon::JSON(dns_status)},
       "GET /v1/split/dns",
       "fake_ip: enabled (default)\n"},
      {"reset shows the defaults",
       {"split", "dns", "reset"},
       {"POST", "/v1/split/dns/reset",
        FakeControlDaemon::JSON(dnsMutation({.Policy = "dual-explicit"}, false))},
       "POST /v1/split/dns/reset",
       "dns_policy: dual-explicit\nfake_ip: enabled (default)\nlocal_dns: <empty>\n"},
      {"a rule's control characters are escaped",
       {"split", "rules", "list"},
       {"GET", "/v1/split/rules",
        FakeControlDaemon::JSON(SplitRulesListResult{
            .Rules = {{"block", std::vector<std::string>{"x\x1b]0;t\x07"}}}})},
       "GET /v1/split/rules",
       "[block]\n  x\\x1b]0;t\\x07\n"},
  };
  for (const Case& c : cases) {
    // A new daemon and App for every case, so that the log holds this command's requests alone and
    // no answer is left over from another case.
    DaemonAppFixture f;
    f.daemon.On(c.reply.method, c.reply.path, c.reply.reply);
    Status st = f.Run(c.words);
    ASSERT_TRUE(st) << c.where << ": " << st.error().Message();
    // Comparing with a list of one entry also proves that the command sent nothing else, such as a
    // status query before or after the change.
    EXPECT_EQ(f.daemon.Log(), Words{c.request}) << c.where;
    EXPECT_EQ(f.Out(), c.out) << c.where;
  }
}

TEST(SplitCommand, ImportSendsTheBytesUnchanged) {
  // Holds what a tidy reader would be tempted to alter: an empty line, leading and trailing
  // spaces, a carriage return and a comment. The client must pass all of it on.
  const std::string content = "example.com\n\n  suffix:ads.test \r\n# note\n";
  // In this raw string each \n and \r is a backslash and a letter, the way JSON writes the control
  // characters that content holds as real bytes.
  const std::string body = R"({"kind":"block","content":"example.com\n\n  suffix:ads.test \r\n# note\n"})";
  // The count of 2 is the daemon's answer. The client prints it as "imported 2 block rule(s)"
  // without counting lines itself; content has four line ends.
  const SplitRuleMutationResult reply = mutation("block", "", true, 2, true);
  // Leaving the file out and giving "-" mean the same, so both passes expect the same request and
  // text. Each pass opens its own input, because the import reads the stream to its end.
  for (const Words& tail : {Words{}, Words{"-"}}) {
    std::FILE* in = InputFile(content);
    DaemonAppFixture f(TestDeps(), true, false, "/usr/bin/velto", in);
    f.daemon.Answer("POST", "/v1/split/rules/import", reply);
    Words words{"split", "rules", "import", "block"};
    words.insert(words.end(), tail.begin(), tail.end());
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), Words{"POST /v1/split/rules/import " + body});
    EXPECT_EQ(f.Out(), "imported 2 block rule(s)\nactive runtime reloaded\n");
    EXPECT_EQ(f.Err(), "") << "no stdin notice outside the interactive shell";
    std::fclose(in);
  }

  // A relative file is this process's, not the daemon's: only the content travels.
  DaemonAppFixture f;
  f.daemon.Answer("POST", "/v1/split/rules/import", reply);
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the first assertion. A failing ASSERT leaves the test at once and would otherwise leave later
  // tests in a temporary directory that has been removed.
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::create_directories(f.dir.path() / "work");
  std::filesystem::current_path(f.dir.path() / "work");
  { std::ofstream(f.dir.path() / "work/rules.txt", std::ios::binary) << content; }
  // The braces around the stream above close it, and so write the file out, before the import
  // reads it. It is opened in binary mode to keep the \r\n as it stands.
  Status st = f.Run({"split", "rules", "import", "block", "rules.txt"});
  // Run here, while the directory is still changed, but judged further down, so that no assertion
  // stands between the change and its undoing.
  Status missing = f.Run({"split", "rules", "import", "block", "absent.txt"});
  std::filesystem::current_path(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(f.daemon.Log(), Words{"POST /v1/split/rules/import " + body});
  ASSERT_FALSE(missing);
  // An unreadable file is a failure at run time with code 1, not a usage error with code 2. The
  // message names the file as it was typed.
  EXPECT_EQ(codeOf(missing.error()), 1);
  EXPECT_TRUE(exitStatus(missing.error()).second.starts_with("read split rules \"absent.txt\": "))
      << exitStatus(missing.error()).second;
  // The log is not emptied by reading it, so the one entry is still the successful import from
  // above.
  EXPECT_EQ(f.daemon.Log().size(), 1u) << "a file that cannot be read sends nothing";
}

// Nothing here is scripted on the daemon, since no request may reach it: the words alone decide
// the result.
TEST(SplitCommand, UsageErrorsAndHelpSendNothing) {
  // A prefix must fit one subcommand only: "split r" fits reload and rules, "rules re" fits reload
  // and remove, and the message lists both. The on and off words of fake-ip are stricter, so "of"
  // and "ON" are both refused. With "maybe extra" the surplus word is reported ahead of the
  // unknown one, which fixes the order of the two checks.
  struct Case {
    Words words;
    // Where --json stands matters. In "rules --json path" the option comes before any subcommand,
    // so the command is already a listing and "path" is taken for a rule kind; "dns --json status"
    // likewise becomes a status query with a surplus word. Only the --bogus row leaves this empty.
    std::string err;  // the whole message; empty: only the exit code is checked
  } cases[] = {
      {{"split"}, "usage: velto split dns [status|local|policy|fake-ip]\nmissing required "
                  "subcommand: dns, reload, or rules"},
      {{"split", "--json"}, "usage: velto split dns [status|local|policy|fake-ip]\nmissing "
                            "required subcommand: dns, reload, or rules"},
      {{"split", "r"}, "ambiguous split subcommand \"r\": reload, rules"},
      {{"split", "rules", "re"}, "ambiguous split rules subcommand \"re\": reload, remove"},
      {{"split", "reload", "x"}, "split reload does not accept positional arguments"},
      {{"split", "rules", "list", "tunnel", "direct"},
       "split rules list accepts at most one tunnel|direct|block argument"},
      {{"split", "rules", "list", "other"}, "unknown split rule kind \"other\""},
      {{"split", "rules", "add", "tunnel"},
       "usage: velto split rules add <tunnel|direct|block> <pattern> [--json]\nmissing required "
       "arguments: <tunnel|direct|block> <pattern>"},
      {{"split", "rules", "add", "tunnel", "a", "b"},
       "usage: velto split rules add <tunnel|direct|block> <pattern> [--json]\nmissing required "
       "arguments: <tunnel|direct|block> <pattern>"},
      {{"split", "rules", "remove"},
       "usage: velto split rules remove <pattern> [--json]\nmissing required argument: <pattern>"},
      {{"split", "rules", "import"},
       "usage: velto split rules import <tunnel|direct|block> [file|-] [--json]\nmissing "
       "required argument: <tunnel|direct|block>"},
      {{"split", "rules", "import", "block", "a", "b", "c"},
       "split rules import accepts at most one optional file argument"},
      {{"split", "rules", "--json", "path"}, "unknown split rule kind \"path\""},
      {{"split", "rules", "path", "extra"}, "split rules path does not accept positional arguments"},
      {{"split", "rules", "reload", "extra"},
       "split rules reload does not accept positional arguments"},
      {{"split", "rules", "list", "--bogus"}, ""},
      {{"split", "dns", "--json", "status"}, "split dns status does not accept positional arguments"},
      {{"split", "dns", "fake-ip", "ON"},
       "usage: velto split dns fake-ip [status|on|off] [--json]\nunknown split dns fake-ip "
       "subcommand \"ON\""},
      {{"split", "dns", "fake-ip", "of"},
       "usage: velto split dns fake-ip [status|on|off] [--json]\nunknown split dns fake-ip "
       "subcommand \"of\""},
      {{"split", "dns", "fake-ip", "on", "extra"},
       "split dns fake-ip on does not accept positional arguments"},
      {{"split", "dns", "fake-ip", "maybe", "extra"},
       "split dns fake-ip maybe does not accept positional arguments"},
      {{"split", "dns", "local"}, "usage: velto split dns local\nmissing required subcommand: set or clear"},
      {{"split", "dns", "local", "set"},
       "usage: velto split dns local set <dns> [dns...] [--json]\nmissing required argument: "
       "<dns> [dns...]"},
      {{"split", "dns", "local", "clear", "x"},
       "split dns local clear does not accept positional arguments"},
      {{"split", "dns", "policy"},
       "usage: velto split dns policy <tunnel-only|dual-explicit|dual-auto> [--json]\nmissing "
       "required argument: <tunnel-only|dual-explicit|dual-auto>"},
      {{"split", "dns", "policy", "a", "b"},
       "usage: velto split dns policy <tunnel-only|dual-explicit|dual-auto> [--json]\nmissing "
       "required argument: <tunnel-only|dual-explicit|dual-auto>"},
      {{"split", "dns", "reset", "x"}, "split dns reset does not accept positional arguments"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    // The rows have no names, so the words themselves are printed to tell which one failed.
    const std::string where = ::testing::PrintToString(c.words);
    ASSERT_FALSE(st) << where;
    // Code 2 for every row, including the one whose message is not compared, sets wrong words
    // apart from the failures at run time, which give 1.
    EXPECT_EQ(codeOf(st.error()), 2) << where;
    if (!c.err.empty()) EXPECT_EQ(exitStatus(st.error()).second, c.err) << where;
    EXPECT_TRUE(f.daemon.Log().empty()) << where;
  }
  // Help wins over the other checks: "add --help" lacks its two arguments and "policy x -h" has a
  // word that is no policy, yet both must succeed. The text goes to standard output, since it was
  // asked for.
  for (const Words& words : {Words{"split", "-h"}, Words{"split", "rules", "add", "--help"},
                             Words{"split", "dns", "policy", "x", "-h"}}) {
    DaemonAppFixture f;
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(f.Out().find("usage:"), std::string::npos) << f.Out();
    EXPECT_NE(f.Out().find("split"), std::string::npos) << f.Out();
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

// The words of each row are valid, so the failure can only come from the missing daemon. A row
// with a usage error would give code 2 and show nothing about the connection.
TEST(SplitCommand, EveryRequestFailsWithoutADaemon) {
  for (const Words& words :
       {Words{"split", "reload"}, Words{"split", "rules"}, Words{"split", "rules", "path"},
        Words{"split", "rules", "add", "direct", "x.test"}, Words{"split", "rules", "remove", "x"},
        Words{"split", "rules", "reload"}, Words{"split", "dns"},
        Words{"split", "dns", "local", "set", "1.1.1.1"}, Words{"split", "dns", "local", "clear"},
        Words{"split", "dns", "policy", "tunnel-only"}, Words{"split", "dns", "fake-ip", "on"},
        Words{"split", "dns", "reset"}}) {
    // With listen false the App still has a daemon address to try, but nothing answers there.
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    Status st = f.Run(words);
    const std::string where = ::testing::PrintToString(words);
    ASSERT_FALSE(st) << where;
    EXPECT_EQ(codeOf(st.error()), 1) << where;
    // Only the start of the message is compared, because what follows it is not the same for every
    // way a connection can fail.
    EXPECT_TRUE(exitStatus(st.error()).second.starts_with("velto daemon unavailable"))
        << where << ": " << exitStatus(st.error()).second;
  }
  // A refused word comes back as the daemon's invalid-input error, exit 1.
  DaemonAppFixture f;
  // The 400 answer is what the daemon gives for a policy it does not know. The client puts "velto
  // invalid input: " before the daemon's text and keeps the text unchanged.
  f.daemon.On("POST", "/v1/split/dns/policy",
              FakeControlDaemon::ErrorReply(
                  400, "split DNS policy must be tunnel-only, dual-explicit, or dual-auto"));
  // The client does not judge the policy word itself: "fast" is sent like a valid one and refused
  // by the daemon, hence code 1. A missing or surplus word is caught before sending and gives 2,
  // as the usage table expects.
  Status st = f.Run({"split", "dns", "policy", "fast"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(exitStatus(st.error()).second,
            "velto invalid input: split DNS policy must be tunnel-only, dual-explicit, or dual-auto");
}

}  // namespace
}  // namespace velto::app
