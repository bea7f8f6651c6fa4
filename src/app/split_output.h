// The text forms of the split command's replies: rule files, mutations, reloads and the split
// DNS settings. Lines are "key: value", not aligned; values are printed as the daemon gave them,
// their control characters escaped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "config/split_dns.h"
#include "control/api/records.h"

namespace velto::app {

// "dir: ..." and one "<kind>: <file>" per kind that has a file, tunnel, direct, block.
void writeSplitRulesPathText(Writer& w, std::string_view dir,
                             const std::map<std::string, std::string>& files);
// "[<kind>]" and its rules ("  <empty>" for none) for each kind of the reply; dir and files are
// not printed.
void writeSplitRulesListText(
    Writer& w, std::string_view dir, const std::map<std::string, std::string>& files,
    const std::map<std::string, std::optional<std::vector<std::string>>>& rules);
// The lines of "add", "import" and "remove"; any other action prints nothing.
void writeSplitRuleMutationText(Writer& w, std::string_view action,
                                const control::api::SplitRuleMutationResult& result);
void writeSplitReloadText(Writer& w, const control::api::SplitReloadResult& result);

// dns_policy, fake_ip and local_dns of the stored settings.
void writeSplitDNSStatusText(Writer& w, const config::SplitDNSConfig& config);
void writeSplitDNSFakeIPStatusText(Writer& w, const config::SplitDNSConfig& config);
// The three lines of the reply's settings, then "active runtime reloaded" when it was.
void writeSplitDNSMutationText(Writer& w, const control::api::SplitDNSMutationResult& result);

}  // namespace velto::app
