#include <gtest/gtest.h>

#include "platform/servicemanager/systemd.h"
#include "support/test_support.h"

namespace velto::platform {
namespace {

// polkit's rule API as far as the rule uses it: addRule, Result, an action with lookup and a
// subject. Each line of cases.txt is one question; the answer printed is the first rule's that
// is not undefined, else "default" (polkit then asks for an administrator's authentication).
constexpr const char* kPolkitStandIn = R"(
const fs = require('fs');
const rules = [];
const polkit = {
  Result: {YES: 'yes', NO: 'no', AUTH_ADMIN: 'auth_admin'},
  addRule(f) { rules.push(f); },
};
new Function('polkit', fs.readFileSync(process.argv[2], 'utf8'))(polkit);
for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
  if (line === '') continue;
  const [id, unit, verb, local, active, groups] = line.split(' ');
  const action = {id, lookup(key) { return {unit, verb}[key]; }};
  const member = (groups || '').split(',');
  const subject = {user: 'someone', local: local === 'local', active: active === 'active',
                   isInGroup(g) { return member.includes(g); }};
  let answer;
  for (const rule of rules) {
    answer = rule(action, subject);
    if (answer !== undefined) break;
  }
  console.log(answer === undefined ? 'default' : answer);
}
)";

// The rule as polkit runs it, evaluated by node: only a member of the operator group at an active
// local session gets the listed verbs on the unit without authenticating; anyone else (another
// user at the console, an inactive or remote session) falls through to polkit's default, an
// administrator's authentication.
TEST(PolkitRuleTest, OnlyAnOperatorAtAnActiveLocalSessionRunsTheVerbs) {
  struct Case {
    std::string question;  // action id, unit, verb, local|remote, active|inactive, groups
    std::string answer;
  };
  const std::string manage = "org.freedesktop.systemd1.manage-units";
  const std::vector<Case> cases = {
      {manage + " veltod.service stop local active velto", "yes"},
      {manage + " veltod.service start local active users,velto", "yes"},
      {manage + " veltod.service restart local active velto", "yes"},
      {manage + " veltod.service stop local active users", "default"},
      {manage + " veltod.service restart local active sudo", "default"},
      {manage + " veltod.service start local active", "default"},
      {manage + " veltod.service stop local inactive velto", "default"},
      {manage + " veltod.service stop remote active velto", "default"},
      {manage + " veltod.service stop remote inactive velto", "default"},
      {manage + " veltod.service reload local active velto", "default"},
      {manage + " other.service stop local active velto", "default"},
      {"org.freedesktop.systemd1.manage-unit-files veltod.service stop local active velto",
       "default"},
  };
  velto::testing::TempDir dir;
  velto::testing::WriteFile(dir.path() / "polkit.js", kPolkitStandIn);
  velto::testing::WriteFile(
      dir.path() / "50-veltod.rules",
      PolkitRuleText("veltod.service", {"start", "stop", "restart"}, "velto"));
  std::string questions, want;
  for (const Case& c : cases) {
    questions += c.question + "\n";
    want += c.answer + "\n";
  }
  velto::testing::WriteFile(dir.path() / "cases.txt", questions);
  const std::string d = dir.path().native();
  EXPECT_EQ(velto::testing::CommandOutput("node '" + d + "/polkit.js' '" + d +
                                          "/50-veltod.rules' '" + d + "/cases.txt' 2>&1"),
            want);
}

}  // namespace
}  // namespace velto::platform
