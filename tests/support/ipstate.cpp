/*
 * Reads a network namespace's configuration by running ip and nft with JSON output in it, and
 * reduces the result to what stays the same while nobody changes anything. Each ip query goes
 * through Rows, which strips the volatile keys before a caller sees them. Observe gathers several
 * such queries into named texts, and Diff compares two of these observations, typically taken
 * before and after the code under test runs. The remaining functions answer narrower questions
 * about the default route, an address's flags and the nftables rules.
 */
#include "support/ipstate.h"

#include <boost/json.hpp>
#include <set>

#include "base/format.h"
#include "support/wait.h"

namespace velto::testing::ipstate {

namespace json = boost::json;

namespace {

// Keys whose values change while nothing is configured: counters, timers and lifetimes.
const std::set<std::string>& droppedKeys() {
  static const std::set<std::string> keys = {"stats",
                                             "stats64",
                                             "valid_life_time",
                                             "preferred_life_time",
                                             "expires",
                                             "cacheinfo",
                                             "operstate",
                                             "linkmode",
                                             "link_netnsid",
                                             "qdisc",
                                             "txqlen",
                                             "group",
                                             "num_tx_queues",
                                             "num_rx_queues",
                                             "carrier_changes",
                                             "carrier_up_count",
                                             "carrier_down_count"};
  return keys;
}

// Works in place and at every depth, since dropped keys also occur in nested objects such as the
// entries of addr_info. Erasing comes first, so dropped subtrees are not walked; erasing an absent
// key does nothing.
void normalise(json::value& v) {
  if (v.is_object()) {
    json::object& o = v.as_object();
    for (const std::string& k : droppedKeys()) o.erase(k);
    for (auto& kv : o) normalise(kv.value());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) normalise(e);
  }
}

}  // namespace

Result<json::array> Rows(const NetNamespace& ns, int family, const std::vector<std::string>& args) {
  // Family 6 with {"addr"} runs ip -j -6 addr. Family 0 means no family option: the third element
  // is only a placeholder and is removed again on the next line.
  std::vector<std::string> argv = {"ip", "-j", family == 6 ? "-6" : family == 4 ? "-4" : "-0"};
  if (family == 0) argv.pop_back();
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> out = OutputIn(ns, argv);
  if (!out) return Fail(out.error());
  boost::system::error_code ec;
  // Empty output counts as no rows rather than as a parse error.
  json::value v = json::parse(out->empty() ? "[]" : *out, ec);
  if (ec || !v.is_array()) return Fail(errors::Errorf("ip -j %v: not a JSON array", args.size()));
  normalise(v);
  return v.as_array();
}

Result<json::array> Routes(const NetNamespace& ns, int family) {
  return Rows(ns, family, {"route", "show", "table", "all"});
}

namespace {

// True while a link-local address is still in duplicate address detection: the kernel adds its
// local route when detection ends, so an observation taken before would differ from one after
// without anything having changed.
bool linkLocalTentative(const NetNamespace& ns) {
  // A failed query counts as not tentative, which ends the wait in Observe at once; Observe's own
  // queries then report the failure.
  Result<json::array> rows = Rows(ns, 6, {"addr"});
  if (!rows) return false;
  for (const json::value& link : *rows) {
    const json::value* infos = link.as_object().if_contains("addr_info");
    if (infos == nullptr || !infos->is_array()) continue;
    for (const json::value& info : infos->as_array()) {
      const json::object& a = info.as_object();
      const json::value* local = a.if_contains("local");
      const json::value* tentative = a.if_contains("tentative");
      // The flag is present only while it is set, so an address without the key has finished
      // detection.
      if (local != nullptr && local->is_string() && local->as_string().starts_with("fe80") &&
          tentative != nullptr && tentative->is_bool() && tentative->as_bool()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<Observation> Observe(const NetNamespace& ns) {
  // Bounded: a namespace whose detection never ends is observed as it is.
  (void)Eventually([&] { return !linkLocalTentative(ns); }, std::chrono::seconds(10));
  // The names become the keys of Observation::views and the labels in Diff's output. Link rows
  // belong to no address family, hence the 0.
  struct View {
    const char* name;
    int family;
    std::vector<std::string> args;
  } views[] = {
      {"link", 0, {"link"}},
      {"addr4", 4, {"addr"}},
      {"addr6", 6, {"addr"}},
      {"route4", 4, {"route", "show", "table", "all"}},
      {"route6", 6, {"route", "show", "table", "all"}},
      {"rule4", 4, {"rule"}},
      {"rule6", 6, {"rule"}},
  };
  Observation out;
  for (const View& v : views) {
    Result<json::array> rows = Rows(ns, v.family, v.args);
    // One failing view fails the whole observation, so a partial one can never be mistaken for
    // removed configuration.
    if (!rows) return Fail(rows.error());
    out.views[v.name] = json::serialize(*rows);
  }
  return out;
}

namespace {

// The kernel hands out handles as tables, chains and rules are created, so the same ruleset loaded
// a second time carries other numbers. Without them the two texts can be equal.
void dropHandles(json::value& v) {
  if (v.is_object()) {
    v.as_object().erase("handle");
    for (auto& [k, child] : v.as_object()) dropHandles(child);
  } else if (v.is_array()) {
    for (json::value& child : v.as_array()) dropHandles(child);
  }
}

}  // namespace

// Only handles are removed here, not the keys that Rows drops, so packet and byte counters in
// rules remain part of the text. Empty output is an error, unlike in Rows.
Result<std::string> NftRuleset(const NetNamespace& ns) {
  Result<std::string> out = OutputIn(ns, {"nft", "-j", "list", "ruleset"});
  if (!out) return Fail(out.error());
  boost::system::error_code ec;
  json::value v = json::parse(*out, ec);
  if (ec) return Fail(Error::New("nft -j list ruleset: not JSON: " + *out));
  dropHandles(v);
  return json::serialize(v);
}

// Returns an empty string when the observations agree. Otherwise there is one line for each
// differing view, in name order, holding both full texts rather than the single rows that changed,
// for example "rule4: -[] +[...]".
std::string Diff(const Observation& before, const Observation& after) {
  std::string out;
  std::set<std::string> names;
  for (const auto& [k, v] : before.views) names.insert(k);
  for (const auto& [k, v] : after.views) names.insert(k);
  for (const std::string& k : names) {
    auto b = before.views.find(k), a = after.views.find(k);
    // A view that only one side has compares as empty text, so it is reported unless the other
    // side's text is empty too.
    std::string bt = b == before.views.end() ? "" : b->second;
    std::string at = a == after.views.end() ? "" : a->second;
    if (bt != at) out += k + ": -" + bt + " +" + at + "\n";
  }
  return out;
}

// Looks in the main table only. When no route qualifies the call still succeeds and returns a
// default-constructed DefaultRow, so callers must check the fields.
Result<DefaultRow> LowestDefault(const NetNamespace& ns, int family) {
  Result<json::array> rows = Rows(ns, family, {"route", "show", "table", "main"});
  if (!rows) return Fail(rows.error());
  DefaultRow best;
  bool found = false;
  for (const json::value& r : *rows) {
    const json::object& o = r.as_object();
    if (!o.contains("dst") || o.at("dst").as_string() != "default") continue;
    // A route printed without a type is taken as unicast; types such as unreachable are passed
    // over.
    if (o.contains("type") && o.at("type").as_string() != "unicast") continue;
    if (!o.contains("gateway")) continue;
    int64_t metric = o.contains("metric") ? o.at("metric").to_number<int64_t>() : 0;
    // A missing metric counts as 0. Of metrics 100, 50 and 50 the first 50 wins, as an equal one
    // does not replace it. found admits the first candidate whatever metric best starts with.
    if (found && metric >= best.metric) continue;
    best = {std::string(o.at("dev").as_string()), std::string(o.at("gateway").as_string()), metric};
    found = true;
  }
  return best;
}

// An empty list means the address exists with none of the flags below; an address that is not on
// dev is an error.
Result<std::vector<std::string>> AddressFlags(const NetNamespace& ns, int family,
                                              const std::string& dev, const std::string& addr) {
  Result<json::array> rows = Rows(ns, family, {"addr", "show", "dev", dev});
  if (!rows) return Fail(rows.error());
  for (const json::value& link : *rows) {
    const json::object& l = link.as_object();
    if (!l.contains("addr_info")) continue;
    for (const json::value& ai : l.at("addr_info").as_array()) {
      const json::object& a = ai.as_object();
      // Compared as text, so addr must be spelled as ip prints it and without a prefix length:
      // fe80::1, not fe80::1/64.
      if (a.at("local").as_string() != addr) continue;
      std::vector<std::string> flags;
      // iproute2 prints each flag as a key of value true.
      for (const char* f : {"tentative", "dadfailed", "deprecated", "optimistic", "nodad"}) {
        if (a.contains(f) && a.at(f).is_bool() && a.at(f).as_bool()) flags.push_back(f);
      }
      return flags;
    }
  }
  return Fail(errors::Errorf("no address %s on %s", addr, dev));
}

}  // namespace velto::testing::ipstate
