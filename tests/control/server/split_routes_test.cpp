// The split routes through curl on the control socket, answered by the real service (no runtime
// running): the bodies byte for byte and the files they leave.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/route_daemon.h"
#include "support/test_support.h"

namespace velto::control::server {
namespace {

using namespace routetest;

// The steps share one daemon and one store, so their order matters: the listings expect the rule
// the first step added, and the second DNS policy post reports no change only because the first
// already stored that value.
TEST(SplitRoutes, RulesAndDNSThroughTheRealService) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  const config::Paths paths = d.b.f.store.Paths();
  // A rule posted with kind "proxy" is answered as kind "tunnel", so this is the file the adds
  // must name and write.
  const std::string tunnel = config::SplitRuleFile(paths, "tunnel");
  const std::string dir = config::SplitRulesDir(paths);
  // Replies are compared as text, so the keys must stay in this order, and the paths are pasted in
  // without JSON escaping.
  const std::string files = R"({"block":")" + dir + R"(/block.txt","direct":")" + dir +
                            R"(/direct.txt","tunnel":")" + tunnel + R"("})";
  struct Step {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Patterns and policies are trimmed, and the policy is lowercased: " Dual-Auto " comes back as
  // "dual-auto". A repeated add drops "count" from its reply. Inside the raw string, \n is a JSON
  // escape, so the service decodes that pattern into two lines and refuses it.
  const std::vector<Step> steps = {
      {"POST", "/v1/split/rules/add", R"({"kind":"proxy","pattern":"  example.com "})", 200,
       R"({"kind":"tunnel","pattern":"example.com","changed":true,"count":1,"file":")" + tunnel +
           "\"}\n"},
      {"POST", "/v1/split/rules/add", R"({"kind":"proxy","pattern":"  example.com "})", 200,
       R"({"kind":"tunnel","pattern":"example.com","changed":false,"file":")" + tunnel + "\"}\n"},
      {"POST", "/v1/split/rules/add", R"({"kind":"web","pattern":"a.com"})", 400,
       ErrorBody("velto invalid input: split rule kind must be tunnel, direct, or block")},
      {"POST", "/v1/split/rules/add", R"({"kind":"tunnel","pattern":"a.com\ngeoip:cn"})", 400,
       ErrorBody("velto invalid input: split rule pattern must be a single line")},
      {"GET", "/v1/split/rules?kind=proxy", "", 200,
       R"({"dir":")" + dir + R"(","files":)" + files + R"(,"rules":{"tunnel":["example.com"]}})" +
           "\n"},
      {"GET", "/v1/split/rules", "", 200,
       R"({"dir":")" + dir + R"(","files":)" + files +
           R"(,"rules":{"block":[],"direct":[],"tunnel":["example.com"]}})" + "\n"},
      {"GET", "/v1/split/dns", "", 200,
       R"({"path":")" + config::SplitDNSConfigFile(paths) +
           R"(","config":{"policy":"dual-explicit"}})" + "\n"},
      {"POST", "/v1/split/dns/policy", R"({"policy":" Dual-Auto "})", 200,
       R"({"path":")" + config::SplitDNSConfigFile(paths) +
           R"(","config":{"policy":"dual-auto"},"changed":true})" + "\n"},
      {"POST", "/v1/split/dns/policy", R"({"policy":" Dual-Auto "})", 200,
       R"({"path":")" + config::SplitDNSConfigFile(paths) +
           R"(","config":{"policy":"dual-auto"},"changed":false})" + "\n"},
  };
  for (const Step& s : steps) {
    std::string args = "-X " + s.method;
    if (!s.body.empty()) args += " --data-binary " + ShellQuote(s.body);
    const std::string reply = d.Curl(args + " " + ShellQuote("http://x" + s.path));
    EXPECT_EQ(ReplyStatus(reply), s.status) << s.method << " " << s.path << " " << s.body;
    EXPECT_EQ(ReplyBody(reply), s.reply) << s.method << " " << s.path << " " << s.body;
    // Checked after the refused adds too: the duplicate and both 400 replies must leave exactly
    // the one line from the first step.
    if (s.path == "/v1/split/rules/add") {
      EXPECT_EQ(velto::testing::ReadFile(tunnel), "example.com\n") << s.body;
    }
  }
}

}  // namespace
}  // namespace velto::control::server
