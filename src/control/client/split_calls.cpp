// The split rules and split DNS routes.
#include "control/client/calls.h"

#include <cctype>

#include "base/unicode.h"
#include "control/client/route_call.h"

namespace velto::control::client {

using detail::With;
using detail::Without;

namespace {
// Go's url.QueryEscape: letters, digits and "-_.~" kept, a space as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  // Upper-case digits, as Go's escaping writes them.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters. A byte above 127 held in a signed char would be negative, which
  // std::isalnum does not accept and which would index kHex out of range.
  for (unsigned char c : s) {
    // In the "C" locale std::isalnum accepts ASCII letters and digits only, so a UTF-8 character
    // of several bytes is escaped byte by byte.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus sign does not reach this branch. It is escaped to "%2B" below, so the two
      // stay distinct in the query.
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four. Byte 0xC3 gives 12 and 3, written as
      // "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

// A kind that is empty or all white space gives the bare path, with no query. Trimming serves only
// that test, and the text is encoded as given: "app" gives "?kind=app", while " app " gives
// "?kind=+app+".
std::string SplitRulesListPath(std::string_view kind) {
  std::string path = "/v1/split/rules";
  if (!unicode::TrimSpace(kind).empty()) path += "?kind=" + QueryEscape(kind);
  return path;
}

RouteCall<api::SplitRulesPathResult> splitCalls::SplitRulesPath(Context ctx) {
  return Without<api::SplitRulesPathResult>(*c_, std::move(ctx), "GET", "/v1/split/rules/path");
}
// The kind travels in the query string, as this GET carries no request value. A blank kind asks
// for the list without that filter.
RouteCall<api::SplitRulesListResult> splitCalls::ListSplitRules(Context ctx, std::string kind) {
  return Without<api::SplitRulesListResult>(*c_, std::move(ctx), "GET", SplitRulesListPath(kind));
}
// The request fields are kind, pattern and content, in that order. Adding leaves the content
// empty, while ImportSplitRules leaves the pattern empty, so the order must match in both.
RouteCall<api::SplitRuleMutationResult> splitCalls::AddSplitRule(Context ctx, std::string kind,
                                                                 std::string pattern) {
  api::splitRuleRequest req{std::move(kind), std::move(pattern), ""};
  return With<api::SplitRuleMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/rules/add",
                                            std::move(req));
}
// Takes the whole request from the caller and sends it unchanged, so the caller chooses which
// fields are filled.
RouteCall<api::SplitRuleMutationResult> splitCalls::RemoveSplitRule(Context ctx,
                                                                    api::splitRuleRequest req) {
  return With<api::SplitRuleMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/rules/remove",
                                            std::move(req));
}
// Sends the rules' text itself, not a file name, so reading a file is up to the caller.
RouteCall<api::SplitRuleMutationResult> splitCalls::ImportSplitRules(Context ctx, std::string kind,
                                                                     std::string content) {
  api::splitRuleRequest req{std::move(kind), "", std::move(content)};
  return With<api::SplitRuleMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/rules/import",
                                            std::move(req));
}
// Separate from ReloadSplit below: this one posts to the rules route and the other to the split
// route, and their result types differ.
RouteCall<api::SplitRulesReloadResult> splitCalls::ReloadSplitRules(Context ctx) {
  return Without<api::SplitRulesReloadResult>(*c_, std::move(ctx), "POST",
                                              "/v1/split/rules/reload");
}
RouteCall<api::SplitReloadResult> splitCalls::ReloadSplit(Context ctx) {
  return Without<api::SplitReloadResult>(*c_, std::move(ctx), "POST", "/v1/split/reload");
}
RouteCall<api::SplitDNSStatusResult> splitCalls::SplitDNSStatus(Context ctx) {
  return Without<api::SplitDNSStatusResult>(*c_, std::move(ctx), "GET", "/v1/split/dns");
}
// Setting and clearing share one path. POST carries the server list and DELETE clears it without a
// request value. An empty list is still sent as a POST and is not turned into a clear here.
RouteCall<api::SplitDNSMutationResult> splitCalls::SetSplitDNSLocal(
    Context ctx, std::vector<std::string> servers) {
  api::splitDNSLocalRequest req{std::move(servers)};
  return With<api::SplitDNSMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/dns/local",
                                           std::move(req));
}
RouteCall<api::SplitDNSMutationResult> splitCalls::ClearSplitDNSLocal(Context ctx) {
  return Without<api::SplitDNSMutationResult>(*c_, std::move(ctx), "DELETE", "/v1/split/dns/local");
}
// The policy word is passed on unchecked, so an unknown one is not caught before the request is
// sent.
RouteCall<api::SplitDNSMutationResult> splitCalls::SetSplitDNSPolicy(Context ctx,
                                                                     std::string policy) {
  api::splitDNSPolicyRequest req{std::move(policy)};
  return With<api::SplitDNSMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/dns/policy",
                                           std::move(req));
}
RouteCall<api::SplitDNSMutationResult> splitCalls::SetSplitDNSFakeIP(Context ctx, bool enabled) {
  api::splitDNSFakeIPRequest req{enabled};
  return With<api::SplitDNSMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/dns/fake-ip",
                                           std::move(req));
}
// Posts to a route of its own, where ClearSplitDNSLocal uses DELETE on the local servers' path.
RouteCall<api::SplitDNSMutationResult> splitCalls::ResetSplitDNS(Context ctx) {
  return Without<api::SplitDNSMutationResult>(*c_, std::move(ctx), "POST", "/v1/split/dns/reset");
}

}  // namespace velto::control::client
