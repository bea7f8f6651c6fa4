/*
 * Turns filters into nftables batch text and reads a ruleset listing back into filters.
 * RenderTable writes each filter's key and name into the rule's comment, which is how the filter
 * is recognised later. ParseListing reads the JSON form and ParseTextListing the text form into
 * the same Listing structure, and KeyedFilters then judges each keyed rule by its chain, verdict
 * and family. The text reader is deliberately narrow: it returns nothing at the first construct it
 * does not know, so that the caller can turn to the JSON. A change to the rendered rules therefore
 * has to be matched in both readers and in KeyedFilters.
 */
#include "engine/firewall/nft_text.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "base/format.h"

namespace velto::firewall::nft {

namespace json = boost::json;

namespace {

// These characters could end the quoted comment, the statement or the line they are written into,
// and tokenize reads quoted strings without any escapes.
bool safeText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0' || c == ';';
  });
}

// Table names go into the batch unquoted, so only lower-case letters, digits and underscores pass,
// 1 to 64 of them. "velto_killswitch" passes; a name with a space, a brace or a capital does not.
bool safeName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A single "53" stays a bare value, while "53" and "853" become "{ 53, 853 }". The caller passes
// at least one item, since a field is listed only once a condition has named it.
std::string joinSet(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

// Writes one filter as one rule: family, matches, verdict, comment. An outbound IPv4 block with
// protocol 6 and remote ports 53 and 853 becomes "meta nfproto ipv4 meta l4proto 6 th dport { 53,
// 853 }", followed by a jump to the reject chain and the comment.
std::string renderRule(const Filter& f) {
  // Forwarded traffic is matched as it leaves: the outgoing interface, the destination.
  bool out = f.layer.direction != Direction::Inbound;
  bool v4 = f.layer.family == Family::IPv4;
  std::string rule = v4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
  // Conditions on one field are ORed (a set), fields ANDed, in the order first seen.
  std::vector<Field> order;
  std::map<Field, std::vector<std::string>> values;
  for (const Condition& c : f.conditions) {
    // The map sorts by field, so this vector keeps the order in which the conditions came and
    // makes the text reproducible.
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
        // Remote means the far end: the destination for traffic going out or forwarded, the source
        // for traffic coming in. The ports below follow the same rule, so remote port 53 is "th
        // dport" outbound and "th sport" inbound.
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
        // An outgoing packet carries the mark of the socket that sent it. An arriving packet does
        // not, so there the mark is read from the socket that will receive it.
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
  // The key comes first, followed by a space, because CommentKey takes everything up to the first
  // space. A filter without a key gets only its name and is not reported by KeyedFilters.
  std::string comment = f.key.empty() ? f.name : f.key + " " + f.name;
  if (!comment.empty()) rule += " comment \"" + comment + "\"";
  return rule;
}

}  // namespace

// Produces text that replaces the whole table with the given filters. A bad table or filter name
// fails the call before any text is built, so no partial batch comes out.
Result<std::string> RenderTable(const std::string& table, bool owner,
                                const std::vector<Filter>& filters) {
  if (!safeName(table)) return Fail(errors::Errorf("invalid firewall table name %q", table));
  std::vector<const Filter*> sorted;
  for (const Filter& f : filters) {
    // Key and name together may take 120 characters, 121 with the space between them, which stays
    // below the 128 that nft allows for a comment.
    if (!safeText(f.name) || !safeText(f.key) || f.name.size() + f.key.size() > 120) {
      return Fail(errors::Errorf("firewall filter name %q cannot be written", f.name));
    }
    sorted.push_back(&f);
  }
  // Higher weights come first because an accept, drop or reject ends the walk through a chain. The
  // sort is stable, so filters of equal weight keep the order in which they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Filter* a, const Filter* b) { return a->weight > b->weight; });
  std::string t = "inet " + table;
  // Deleting a table that does not exist would fail the batch. Adding it first makes the delete
  // valid in both cases, and the definition that follows starts from an empty table.
  std::string out = "add table " + t + (owner ? " { flags owner; }" : "") + "\n";
  out += "delete table " + t + "\n";
  out += "table " + t + " {\n";
  if (owner) out += "\tflags owner\n";
  // This chain has no hook and is reached only by a jump from a block in the output chain. The TCP
  // rule has to stand first, as the second one matches everything that is left.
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
  // Replies to existing connections are accepted ahead of the filters, so an inbound block decides
  // about new flows only. This rule and the fixed ones below carry no comment and so are not
  // reported as keyed filters.
  out += "\t\tct state established,related accept\n";
  // Neighbour discovery and multicast listener messages have to get in, or an inbound block would
  // cut off IPv6 address resolution and with it the permitted IPv6 traffic.
  out +=
      "\t\tmeta nfproto ipv6 icmpv6 type { nd-router-advert, nd-neighbor-solicit, "
      "nd-neighbor-advert, nd-redirect, mld-listener-query, mld-listener-report, "
      "mld-listener-done, mld2-listener-report } accept\n";
  // DHCP requests go to a broadcast or multicast address and the answer comes from the server's
  // own, so connection tracking may not see it as a reply. Hence the explicit permits by port,
  // from 67 to 68 here and from 547 to 546 for IPv6.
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

// Null stands for a missing key as well as for a value that is not an object, so callers can test
// both at once.
const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// A missing or non-string value reads as empty, which later fails the comparisons for family,
// hook, policy and key.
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
    // Only a plain string names one family. A set on the right side leaves the family as it was.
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

// Takes tables, chains and rules of the inet family and passes over other items, such as the
// metainfo entry. Malformed JSON, a missing array or an item that is not an object fails the whole
// listing, so a caller does not take half a ruleset for all of it.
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
      // Only base chains have a hook. The reject chain has none and stays a regular chain.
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
          // The JSON writes a plain verdict as a key with a null value, so the test is for the
          // key's presence and not for an object. A later verdict in the same rule replaces an
          // earlier one.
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

namespace {

// A word of a text listing, or a quoted string without its quotes.
struct textToken {
  // A view into the listing text, which has to outlive the token.
  std::string_view text;
  bool quoted = false;
  // A quoted string does not count as a keyword, so a comment that reads "drop" cannot be mistaken
  // for a verdict.
  bool is(std::string_view w) const { return !quoted && text == w; }
};

// Splits a line into words and quoted strings; false for a quote left open. nft prints strings
// between plain quotes, without escapes.
bool tokenize(std::string_view line, std::vector<textToken>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"') {
      const size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      out.push_back({line.substr(i + 1, end - i - 1), true});
      i = end + 1;
    } else {
      // A quote also ends a word, so a string that directly follows a word still becomes a token
      // of its own.
      size_t end = line.find_first_of(" \t\"", i);
      if (end == std::string_view::npos) end = line.size();
      out.push_back({line.substr(i, end - i), false});
      i = end;
    }
  }
  return true;
}

// The change of brace depth over a line's words.
int braceChange(const std::vector<textToken>& toks) {
  int d = 0;
  for (const textToken& t : toks) {
    // Braces inside a quoted string are text and must not shift the depth.
    if (t.quoted) continue;
    for (char c : t.text) d += c == '{' ? 1 : c == '}' ? -1 : 0;
  }
  return d;
}

// Tells an ordinary value from an operator, a brace or the start of a comment. In "th dport != 53"
// the word after the field is "!=", so the match is not understood and the rule goes back unread.
bool plainWord(const textToken& t) {
  static constexpr std::string_view kOperators[] = {
      "!=", "==",  "<",    ">",   "<=", ">=",  "&",      "|",      "^",  "<<",
      ">>", "map", "vmap", "and", "or", "xor", "lshift", "rshift", "eq", "ne",
      "lt", "gt",  "le",   "ge",  "{",  "}",   "#",      "comment"};
  if (t.quoted) return true;
  if (t.text.empty()) return false;
  for (std::string_view op : kOperators) {
    if (t.text == op) return false;
  }
  return t.text.find_first_of("{}") == std::string_view::npos;
}

// A match's value at toks[i]: one word, a quoted string or a set "{ ... }". The index after it,
// or 0 when there is none.
size_t skipValue(const std::vector<textToken>& toks, size_t i) {
  // Zero can serve as the failure value because an index after a value is at least 1. A brace
  // stuck to another word, as in "{53", also gives 0, since the depth could no longer be counted
  // by tokens.
  if (i >= toks.size()) return 0;
  if (toks[i].is("{")) {
    int depth = 0;
    for (size_t j = i; j < toks.size(); ++j) {
      if (toks[j].is("{")) ++depth;
      if (toks[j].is("}") && --depth == 0) return j + 1;
      if (!toks[j].quoted && toks[j].text.find_first_of("{}") != std::string_view::npos &&
          toks[j].text.size() > 1) {
        return 0;
      }
    }
    return 0;
  }
  return plainWord(toks[i]) ? i + 1 : 0;
}

// Reads an optional minus sign and decimal digits, 18 characters at most, so the value stays below
// 10 to the power of 18 and cannot overflow. "-150" gives -150; an empty string, a lone "-" and
// "0x10" are refused.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// A keyed rule's statements, read as ParseListing reads them from the JSON: the family of its
// matches (an nfproto match sets it, an IPv4 or IPv6 header match only when none did before),
// the last verdict, the comment and the handle. False for anything else.
bool parseKeyedRule(const std::vector<textToken>& t, ListedRule& rule) {
  // Each branch below sets next to the index after the statement it recognised. A value still at 0
  // at the end of the loop body means that the statement is unknown, and the whole rule is refused
  // instead of being read in part.
  size_t i = 0;
  auto field = [&](std::initializer_list<std::string_view> names) {
    if (i + 1 >= t.size() || t[i + 1].quoted) return false;
    for (std::string_view n : names) {
      if (t[i + 1].text == n) return true;
    }
    return false;
  };
  while (i < t.size()) {
    const textToken& w = t[i];
    if (w.quoted) return false;
    size_t next = 0;
    if (w.is("meta")) {
      if (field({"nfproto"})) {
        // Only the two literal families are accepted here; a set or a negation is left to the JSON
        // reader.
        if (i + 2 >= t.size() || !(t[i + 2].is("ipv4") || t[i + 2].is("ipv6"))) return false;
        rule.family = std::string(t[i + 2].text);
        next = i + 3;
      } else if (field({"mark", "l4proto"})) {
        next = skipValue(t, i + 2);
      }
    } else if (w.is("socket")) {
      if (field({"mark"})) next = skipValue(t, i + 2);
    } else if (w.is("oif") || w.is("iif")) {
      next = skipValue(t, i + 1);
    } else if (w.is("ip") || w.is("ip6")) {
      if (field({"saddr", "daddr", "protocol", "nexthdr"})) {
        next = skipValue(t, i + 2);
        if (rule.family.empty()) rule.family = w.is("ip") ? "ipv4" : "ipv6";
      }
    } else if (w.is("icmp") || w.is("icmpv6")) {
      if (field({"type", "code"})) {
        next = skipValue(t, i + 2);
        if (rule.family.empty()) rule.family = w.is("icmp") ? "ipv4" : "ipv6";
      }
    } else if (w.is("udp") || w.is("tcp") || w.is("th")) {
      if (field({"sport", "dport"})) next = skipValue(t, i + 2);
    } else if (w.is("ct")) {
      if (field({"state", "direction"})) next = skipValue(t, i + 2);
    } else if (w.is("accept") || w.is("drop")) {
      rule.verdict = std::string(w.text);
      next = i + 1;
    } else if (w.is("reject")) {
      rule.verdict = "reject";
      next = i + 1;
      // The reason of a reject takes exactly two words, as in "with tcp reset" or "with icmpx
      // admin-prohibited". The verdict stays "reject" either way.
      if (next < t.size() && t[next].is("with")) {
        if (next + 2 >= t.size() || t[next + 1].quoted || t[next + 2].quoted ||
            !plainWord(t[next + 1]) || !plainWord(t[next + 2])) {
          return false;
        }
        next += 3;
      }
    } else if (w.is("jump") || w.is("goto")) {
      if (i + 1 < t.size() && !t[i + 1].quoted && plainWord(t[i + 1])) {
        rule.verdict = std::string(w.text) + " " + std::string(t[i + 1].text);
        next = i + 2;
      }
    } else if (w.is("comment")) {
      if (i + 1 < t.size() && t[i + 1].quoted) {
        rule.comment = std::string(t[i + 1].text);
        next = i + 2;
      }
    } else if (w.is("#")) {
      // The handle ends the line.
      return i + 3 == t.size() && t[i + 1].is("handle") && !t[i + 2].quoted &&
             parseInt64(t[i + 2].text, rule.handle);
    }
    if (next == 0) return false;
    i = next;
  }
  return false;  // no handle
}

// The comment of a rule line: the one quoted string after a "comment" outside any set. False
// when there are two.
bool ruleComment(const std::vector<textToken>& t, std::string_view& comment, bool& found) {
  // Elements of a set can carry comments too, so only a comment at depth 0 counts as the rule's
  // own.
  found = false;
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].is("{")) ++depth;
    if (t[i].is("}")) --depth;
    if (depth == 0 && t[i].is("comment") && i + 1 < t.size() && t[i + 1].quoted) {
      if (found) return false;
      found = true;
      comment = t[i + 1].text;
    }
  }
  return true;
}

// "type T hook H priority N; policy P;"
bool parseBaseChain(const std::vector<textToken>& t, ListedChain& c) {
  // The line has exactly eight words, with the semicolons attached to the priority and the policy:
  // "type filter hook output priority 0; policy accept;" gives "0;" and "accept;". A chain bound
  // to a device has more words and is refused.
  if (t.size() != 8 || !t[0].is("type") || !t[2].is("hook") || !t[4].is("priority") ||
      !t[6].is("policy")) {
    return false;
  }
  for (size_t i : {1, 3, 5, 7}) {
    if (t[i].quoted || !plainWord(t[i])) return false;
  }
  std::string_view prio = t[5].text, policy = t[7].text;
  if (!prio.ends_with(';') || !policy.ends_with(';')) return false;
  prio.remove_suffix(1);
  policy.remove_suffix(1);
  int64_t p = 0;
  // The priority has to be a number that fits an int. A symbolic one, such as "filter", fails
  // here, which is why the caller asks for a numeric listing. The chain is filled in only after
  // all tests have passed.
  if (!parseInt64(prio, p) || p < INT32_MIN || p > INT32_MAX || policy.empty() ||
      policy.find(';') != std::string_view::npos) {
    return false;
  }
  c.type = std::string(t[1].text);
  c.hook = std::string(t[3].text);
  c.prio = int(p);
  c.policy = std::string(policy);
  c.base = true;
  return true;
}

// "NAME {" or "NAME { # handle N" after the opening words.
bool blockHead(const std::vector<textToken>& t, size_t name_at) {
  if (t.size() <= name_at + 1 || t[name_at].quoted || !plainWord(t[name_at])) return false;
  if (!t[name_at + 1].is("{")) return false;
  // What follows the opening brace is either nothing or exactly the three words "#", "handle" and
  // a number.
  const size_t rest = t.size() - (name_at + 2);
  if (rest == 0) return true;
  int64_t h;
  return rest == 3 && t[name_at + 2].is("#") && t[name_at + 3].is("handle") &&
         parseInt64(t[name_at + 4].text, h);
}

// The objects of a table besides its chains; they hold no rule.
bool tableObject(const textToken& t) {
  static constexpr std::string_view kObjects[] = {"set", "map",   "flowtable", "counter", "quota",
                                                  "ct",  "limit", "secmark",   "synproxy"};
  for (std::string_view o : kObjects) {
    if (t.is(o)) return true;
  }
  return false;
}

// The line that starts at `pos`, without its newline; `pos` moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  // The last line may lack a newline. The position then ends up one past the text's size, which
  // ends the callers' loops.
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  return line;
}

}  // namespace

// Walks the listing line by line through four states: outside a table, inside one, inside a chain,
// and inside another object that is skipped by brace depth. Any line that does not fit its state
// gives nullopt, which means "not sure" and not "empty". An empty text gives a valid listing
// without tables.
std::optional<Listing> ParseTextListing(std::string_view text) {
  Listing out;
  enum class Where { Top, Table, Chain, Block } where = Where::Top;
  std::string table, chain;
  bool owner = false, chain_first = false;
  size_t table_chains = 0, table_rules = 0;
  int block_depth = 0;
  std::vector<textToken> t;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = nextLine(text, pos);
    if (!tokenize(line, t)) return std::nullopt;
    if (t.empty()) continue;
    switch (where) {
      case Where::Top:
        if (t.size() < 4 || !t[0].is("table") || !t[1].is("inet") || !blockHead(t, 2)) {
          return std::nullopt;
        }
        table = std::string(t[2].text);
        owner = false;
        // The sizes before this table are remembered so that its chains and rules can be cut off
        // again. The owner flag may be known only after the table has been entered in the list.
        table_chains = out.chains.size();
        table_rules = out.rules.size();
        out.tables.push_back(table);
        where = Where::Table;
        break;
      case Where::Table:
        if (t.size() == 1 && t[0].is("}")) {
          // Another socket's owner table cannot be printed as JSON, which leaves it out.
          if (owner) {
            out.tables.pop_back();
            out.chains.resize(table_chains);
            out.rules.resize(table_rules);
          }
          where = Where::Top;
        } else if (t[0].is("flags") && t.size() == 2 && !t[1].quoted) {
          for (std::string_view f = t[1].text; !f.empty();) {
            // Flags come as one word separated by commas: "owner,persist" is split into "owner"
            // and "persist", and the first marks the table.
            size_t comma = f.find(',');
            if (f.substr(0, comma) == "owner") owner = true;
            f = comma == std::string_view::npos ? std::string_view() : f.substr(comma + 1);
          }
        } else if (t[0].is("comment") && t.size() == 2 && t[1].quoted) {
          // The table's comment: not read from the JSON either.
        } else if (t[0].is("chain")) {
          if (!blockHead(t, 1)) return std::nullopt;
          chain = std::string(t[1].text);
          out.chains.push_back(ListedChain{.table = table, .name = chain});
          chain_first = true;
          where = Where::Chain;
        } else if (size_t n = t.size() >= 3 && t[t.size() - 3].is("#") ? t.size() - 3 : t.size();
                   tableObject(t[0]) && n >= 2 && t[n - 1].is("{") && braceChange(t) > 0) {
          // A set, map, flowtable or stateful object: nothing the reader needs.
          block_depth = braceChange(t);
          where = Where::Block;
        } else {
          return std::nullopt;
        }
        break;
      case Where::Block:
        // The skipped object ends when the depth is back to 0, so nested braces in its elements do
        // not close it early.
        block_depth += braceChange(t);
        if (block_depth < 0) return std::nullopt;
        if (block_depth == 0) where = Where::Table;
        break;
      case Where::Chain: {
        // The type line is valid only as a chain's first line, and exchange clears the flag
        // whatever that line turns out to be. A chain without a type line remains a regular chain.
        const bool first = std::exchange(chain_first, false);
        if (t.size() == 1 && t[0].is("}")) {
          where = Where::Table;
          break;
        }
        if (t[0].is("type")) {
          if (!first || !parseBaseChain(t, out.chains.back())) return std::nullopt;
          break;
        }
        if (t[0].is("comment") || t[0].is("policy") || t[0].is("devices")) return std::nullopt;
        std::string_view comment;
        bool has_comment = false;
        // Only a rule with a keyed comment is parsed in full. Others are dropped, whatever they
        // contain, so the rules of this listing are fewer than those of the JSON one although the
        // keyed filters agree.
        if (!ruleComment(t, comment, has_comment)) return std::nullopt;
        if (!has_comment || CommentKey(comment).empty()) break;  // no key: KeyedFilters skips it
        ListedRule rule{.table = table, .chain = chain};
        // The comment found by the quick scan has to be the one the full parse arrives at; if they
        // differ, the line was not understood.
        if (!parseKeyedRule(t, rule) || rule.comment != comment) return std::nullopt;
        out.rules.push_back(std::move(rule));
        break;
      }
    }
  }
  // Ending inside a table, chain or object means that the text was cut short, so nothing is
  // returned.
  if (where != Where::Top) return std::nullopt;
  return out;
}

std::vector<std::string> TableNames(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = nextLine(text, pos);
    constexpr std::string_view kPrefix = "table inet ";
    if (!line.starts_with(kPrefix)) continue;
    std::string_view name = line.substr(kPrefix.size());
    // Cuts the name at the first blank, brace or hash, so "table inet velto_killswitch {" and the
    // same line without a brace both give "velto_killswitch".
    name = name.substr(0, name.find_first_of(" \t{#"));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// Returns the key at the start of a comment, or an empty string if there is none. A key is one or
// more lower-case letters, a dash and 8 lower-case hex digits: in "ks-22d979a5 Permit" the dash is
// at 2 and the length is 11, which is 2 + 9. Neither "ks-22D979A5" nor "ks-22d9" passes.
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

// Reports every rule that has a key, in listing order, which the weight check of the kill switch
// depends on. A rule that is present but not enforcing as written is marked disabled instead of
// being left out, so that it can still be found and removed.
std::vector<FilterInfo> KeyedFilters(const Listing& listing) {
  std::vector<FilterInfo> out;
  for (const ListedRule& r : listing.rules) {
    std::string key = CommentKey(r.comment);
    if (key.empty()) continue;
    FilterInfo info{.key = key, .table = r.table};
    info.name = r.comment.size() > key.size() ? r.comment.substr(key.size() + 1) : "";
    // Stays null if the listing has no chain of that table and name, and the rule then counts as
    // not hooked.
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
    // A rule without a known family is entered as IPv4 here, but the test on the empty family
    // below marks it disabled.
    info.layer.family = r.family == "ipv6" ? Family::IPv6 : Family::IPv4;
    bool verdict_ok = true;
    if (r.verdict == "accept") {
      info.action = Action::Permit;
    } else if ((out_chain && r.verdict == "jump " + std::string(kRejectChain)) ||
               (!out_chain && r.verdict == "drop")) {
      info.action = Action::Block;
    } else {
      // This covers a missing verdict as well as one that does not belong in the chain, such as a
      // drop in output or a jump in input. The action then keeps its default and must not be
      // relied on, as the filter is disabled.
      verdict_ok = false;
    }
    info.disabled = !hooked || !verdict_ok || r.family.empty();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace velto::firewall::nft
