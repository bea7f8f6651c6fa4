// Reads arbitrary bytes as a custom split rule file, as the control service does. Whatever the
// bytes: the raw lines written back and read again are the same lines; importing them never
// crashes and leaves exactly those raw lines; and a pattern that add accepts (each line of the
// input in turn) adds exactly one clean line, equal to the pattern.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "control/service/split_settings.h"
#include "daemon/compose/engines.h"
#include "engine/split/rule_text.h"
#include "platform/file/atomic_file.h"

using namespace velto;
using namespace velto::control;

namespace {

// A parent with a configuration folder of its own and no runtime.
class FuzzParent final : public splitSettings::Parent {
 public:
  FuzzParent() {
    char tmpl[] = "/tmp/fuzz-split-rule-file-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) abort();
    paths_.ConfigDir = tmpl;
  }
  const config::Paths& splitPaths() const override { return paths_; }
  std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
  splitReloadTarget() override {
    return {};
  }
  void splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>&) override {}
  std::optional<state::SplitPolicyStatus> splitPolicyNow() override { return std::nullopt; }
  asset::RefreshGroup* splitRefreshes() override { return nullptr; }
  const apiutil::BackendEnv* splitBackendEnv() override { return nullptr; }
  Clock& splitClock() override { return SystemClock::Default(); }
  state::ModeState splitCurrentMode() override { return {}; }
  void splitLog(std::string_view, std::string_view) override {}

 private:
  config::Paths paths_;
};

std::vector<std::string> RawLinesOf(const std::string& path) {
  Result<std::string> data = platform::ReadFile(path);
  if (!data) return {};
  return compose::splitRuleCompiler().Lines(*data);
}

std::vector<std::string> CleanLinesOf(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : RawLinesOf(path)) {
    if (std::string c = cleanSplitRuleLine(l); !c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzParent parent;
  static splitSettings split(parent);
  static const bool compilerSet = (split.setRuleCompiler(compose::splitRuleCompiler()), true);
  (void)compilerSet;
  const splitrules::Compiler& rules = compose::splitRuleCompiler();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Context bg = Context::Background();

  const std::vector<std::string> raw = rules.Lines(in);
  if (rules.Lines(joinSplitRuleRawLines(raw)) != raw) abort();

  const std::string direct = config::SplitRuleFile(parent.splitPaths(), "direct");
  std::filesystem::remove(direct);
  if (split.ImportSplitRules(bg, "direct", in)) {
    if (RawLinesOf(direct) != raw) abort();
  }

  int tries = 0;
  for (const std::string& line : raw) {
    if (++tries > 8) break;
    Result<std::string> pattern = validateSplitRulePattern(rules, "direct", line);
    if (!pattern) continue;
    const std::vector<std::string> before = CleanLinesOf(direct);
    bool present = false;
    for (const std::string& c : before) present = present || c == *pattern;
    Result<api::SplitRuleMutationResult> added = split.AddSplitRule(bg, "direct", line);
    if (!added || added->Changed == present) abort();
    std::vector<std::string> want = before;
    if (!present) want.push_back(*pattern);
    if (CleanLinesOf(direct) != want) abort();
  }
  return 0;
}
