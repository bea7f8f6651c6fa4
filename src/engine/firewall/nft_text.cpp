#include "engine/firewall/nft_text.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include "base/format.h"

namespace velto::firewall::nft {

namespace json = boost::json;

namespace {

bool safeText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0' || c == ';';
  });
}

bool safeName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string joinSet(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

std::string renderRule(const Filter& f) {
  // Forwarded traffic is matched as it leaves: the outgoing interface, the destination.
  bool out = f.layer.direction != Direction::Inbound;
  bool v4 = f.layer.family == Family::IPv4;
  std::string rule = v4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
  // Conditions on one field are ORed (a set), fields ANDed, in the order first seen.
  std::vector<Field> order;
  std::map<Field, std::vector<std::string>> values;
  for (const Condition& c : f.conditions) {
    if (!values.contains(c.field)) order.push_back(c.field);
    std::string v;
    switch (c.field) {
      case Field::RemoteAddress:
        v = c.prefix.String();
        break;
      case Field::Service:
        v = Sprintf("0x%08x", c.value);
        break;
      case Field::Loopback:
        v = "\"lo\"";
        break;
      default:
        v = std::to_string(c.value);
    }
    values[c.field].push_back(v);
  }
  for (Field fld : order) {
    const std::vector<std::string>& vs = values[fld];
    std::string lhs;
    switch (fld) {
      case Field::Interface:
      case Field::Loopback:
        lhs = out ? "oif" : "iif";
        break;
      case Field::RemoteAddress:
        lhs = std::string(v4 ? "ip " : "ip6 ") + (out ? "daddr" : "saddr");
        break;
      case Field::Protocol:
        lhs = "meta l4proto";
        break;
      case Field::LocalPort:
        lhs = out ? "th sport" : "th dport";
        break;
      case Field::RemotePort:
        lhs = out ? "th dport" : "th sport";
        break;
      case Field::ICMPType:
        lhs = v4 ? "icmp type" : "icmpv6 type";
        break;
      case Field::Service:
        lhs = out ? "meta mark" : "socket mark";
        break;
    }
    rule += " " + lhs + " " + joinSet(vs);
  }
  if (f.action == Action::Permit) {
    rule += " accept";
  } else {
    // A forwarded block drops: the reset or error a reject would send back is a packet of this
    // machine's own, which the output chain's blocks refuse in turn.
    const bool reject = f.layer.direction == Direction::Outbound;
    rule += reject ? " jump " + std::string(kRejectChain) : " drop";
  }
  std::string comment = f.key.empty() ? f.name : f.key + " " + f.name;
  if (!comment.empty()) rule += " comment \"" + comment + "\"";
  return rule;
}

}  // namespace

Result<std::string> RenderTable(const std::string& table, bool owner,
                                const std::vector<Filter>& filters) {
  if (!safeName(table)) return Fail(errors::Errorf("invalid firewall table name %q", table));
  std::vector<const Filter*> sorted;
  for (const Filter& f : filters) {
    if (!safeText(f.name) || !safeText(f.key) || f.name.size() + f.key.size() > 120) {
      return Fail(errors::Errorf("firewall filter name %q cannot be written", f.name));
    }
    sorted.push_back(&f);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Filter* a, const Filter* b) { return a->weight > b->weight; });
  std::string t = "inet " + table;
  std::string out = "add table " + t + (owner ? " { flags owner; }" : "") + "\n";
  out += "delete table " + t + "\n";
  out += "table " + t + " {\n";
  if (owner) out += "\tflags owner\n";
  out += "\tchain " + std::string(kRejectChain) + " {\n";
  out += "\t\tmeta l4proto tcp reject with tcp reset\n";
  out += "\t\treject with icmpx admin-prohibited\n";
  out += "\t}\n";
  out += "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n";
  for (const Filter* f : sorted) {
    if (f->layer.direction == Direction::Outbound) out += "\t\t" + renderRule(*f) + "\n";
  }
  out += "\t}\n";
  out += "\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n";
  out += "\t\tct state established,related accept\n";
  out +=
      "\t\tmeta nfproto ipv6 icmpv6 type { nd-router-advert, nd-neighbor-solicit, "
      "nd-neighbor-advert, nd-redirect, mld-listener-query, mld-listener-report, "
      "mld-listener-done, mld2-listener-report } accept\n";
  out += "\t\tmeta nfproto ipv4 udp sport 67 udp dport 68 accept\n";
  out += "\t\tmeta nfproto ipv6 udp sport 547 udp dport 546 accept\n";
  for (const Filter* f : sorted) {
    if (f->layer.direction == Direction::Inbound) out += "\t\t" + renderRule(*f) + "\n";
  }
  out += "\t}\n";
  // The forward chain only where a table filters forwarded traffic: the replies of flows it
  // let out come back first (the reply direction only, so that a flow forwarded before the
  // filters came gets no further out), then the forward filters by weight.
  if (std::any_of(sorted.begin(), sorted.end(),
                  [](const Filter* f) { return f->layer.direction == Direction::Forward; })) {
    out += "\tchain forward {\n\t\ttype filter hook forward priority 0; policy accept;\n";
    out += "\t\tct state established,related ct direction reply accept\n";
    for (const Filter* f : sorted) {
      if (f->layer.direction == Direction::Forward) out += "\t\t" + renderRule(*f) + "\n";
    }
    out += "\t}\n";
  }
  out += "}\n";
  return out;
}

namespace {

const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// The family a rule's matches tie it to: an explicit nfproto, else the protocol of a payload.
void noteFamily(const json::object& match, std::string& family) {
  const json::object* left = objectAt(match, "left");
  if (left == nullptr) return;
  if (const json::object* meta = objectAt(*left, "meta");
      meta && stringAt(*meta, "key") == "nfproto") {
    const json::value* right = match.if_contains("right");
    if (right && right->is_string()) family = std::string(right->get_string());
    return;
  }
  if (const json::object* payload = objectAt(*left, "payload"); payload && family.empty()) {
    std::string proto = stringAt(*payload, "protocol");
    if (proto == "ip" || proto == "icmp") family = "ipv4";
    if (proto == "ip6" || proto == "icmpv6") family = "ipv6";
  }
}

}  // namespace

Result<Listing> ParseListing(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(errors::Errorf("parse nftables listing: %s", ec.message()));
  const json::object* root = doc.if_object();
  const json::value* items = root ? root->if_contains("nftables") : nullptr;
  if (items == nullptr || !items->is_array()) {
    return Fail(Error::New("parse nftables listing: no nftables array"));
  }
  Listing out;
  for (const json::value& item : items->get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) return Fail(Error::New("parse nftables listing: item is not an object"));
    if (const json::object* t = objectAt(*o, "table")) {
      if (stringAt(*t, "family") == "inet") out.tables.push_back(stringAt(*t, "name"));
    } else if (const json::object* c = objectAt(*o, "chain")) {
      if (stringAt(*c, "family") != "inet") continue;
      ListedChain ch{.table = stringAt(*c, "table"),
                     .name = stringAt(*c, "name"),
                     .type = stringAt(*c, "type"),
                     .hook = stringAt(*c, "hook"),
                     .policy = stringAt(*c, "policy")};
      if (const json::value* p = c->if_contains("prio"); p && p->is_int64()) {
        ch.prio = int(p->get_int64());
      }
      ch.base = !ch.hook.empty();
      out.chains.push_back(std::move(ch));
    } else if (const json::object* r = objectAt(*o, "rule")) {
      if (stringAt(*r, "family") != "inet") continue;
      ListedRule rule{.table = stringAt(*r, "table"),
                      .chain = stringAt(*r, "chain"),
                      .comment = stringAt(*r, "comment")};
      if (const json::value* h = r->if_contains("handle"); h && h->is_int64()) {
        rule.handle = h->get_int64();
      }
      if (const json::value* exprs = r->if_contains("expr"); exprs && exprs->is_array()) {
        for (const json::value& e : exprs->get_array()) {
          const json::object* eo = e.if_object();
          if (eo == nullptr) continue;
          if (const json::object* m = objectAt(*eo, "match")) noteFamily(*m, rule.family);
          if (eo->contains("accept")) rule.verdict = "accept";
          if (eo->contains("drop")) rule.verdict = "drop";
          if (eo->contains("reject")) rule.verdict = "reject";
          if (const json::object* j = objectAt(*eo, "jump")) {
            rule.verdict = "jump " + stringAt(*j, "target");
          }
          if (const json::object* g = objectAt(*eo, "goto")) {
            rule.verdict = "goto " + stringAt(*g, "target");
          }
        }
      }
      out.rules.push_back(std::move(rule));
    }
  }
  return out;
}

std::vector<std::string> TableNames(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kPrefix = "table inet ";
    if (!line.starts_with(kPrefix)) continue;
    std::string_view name = line.substr(kPrefix.size());
    name = name.substr(0, name.find_first_of(" \t{#"));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::string CommentKey(std::string_view comment) {
  std::string_view key = comment.substr(0, comment.find(' '));
  size_t dash = key.find('-');
  if (dash == std::string_view::npos || dash == 0 || key.size() != dash + 9) return {};
  for (size_t i = 0; i < dash; ++i) {
    if (key[i] < 'a' || key[i] > 'z') return {};
  }
  for (char c : key.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(key);
}

std::vector<FilterInfo> KeyedFilters(const Listing& listing) {
  std::vector<FilterInfo> out;
  for (const ListedRule& r : listing.rules) {
    std::string key = CommentKey(r.comment);
    if (key.empty()) continue;
    FilterInfo info{.key = key, .table = r.table};
    info.name = r.comment.size() > key.size() ? r.comment.substr(key.size() + 1) : "";
    const ListedChain* chain = nullptr;
    for (const ListedChain& c : listing.chains) {
      if (c.table == r.table && c.name == r.chain) chain = &c;
    }
    // Hooked as written: a filter base chain on output, input or forward, priority 0, policy
    // accept.
    bool hooked = chain != nullptr && chain->base && chain->type == "filter" && chain->prio == 0 &&
                  chain->policy == "accept" && chain->hook == chain->name &&
                  (chain->hook == "output" || chain->hook == "input" || chain->hook == "forward");
    // Blocks of the output chain answer through the reject chain; input and forward drop.
    bool out_chain = r.chain == "output";
    info.layer.direction = r.chain == "output"    ? Direction::Outbound
                           : r.chain == "forward" ? Direction::Forward
                                                  : Direction::Inbound;
    info.layer.family = r.family == "ipv6" ? Family::IPv6 : Family::IPv4;
    bool verdict_ok = true;
    if (r.verdict == "accept") {
      info.action = Action::Permit;
    } else if ((out_chain && r.verdict == "jump " + std::string(kRejectChain)) ||
               (!out_chain && r.verdict == "drop")) {
      info.action = Action::Block;
    } else {
      verdict_ok = false;
    }
    info.disabled = !hooked || !verdict_ok || r.family.empty();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace velto::firewall::nft
