/*
 * Turns the bytes of a JSON configuration file into an Options record in two stages. LoadBytes
 * parses the top level into a key map and has the helpers rewrite the keys that allow several
 * forms into one plain form. It then passes the adjusted object to json::Decode, which fills the
 * members through kFields. The rewriting must come first because a member has one C++ type and
 * cannot take the alternatives. Members without a kFields entry are set last, from what the first
 * stage saw.
 */
#include "connectconfig/options.h"

#include <boost/json.hpp>
#include <map>

#include "base/format.h"
#include "base/unicode.h"
#include "state/profile_checks.h"

namespace velto::connectconfig {
namespace {

namespace bj = boost::json;

// Accepts both integer kinds if the value fits int64_t; 9223372036854775808 or a floating-point
// 8388.0 gives nullopt.
std::optional<int64_t> AsInt(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// A successful result holds at least one port, which LoadBytes relies on when it calls front().
// Ranges are not checked here, so 0 or 70000 passes.
Result<std::vector<int64_t>> parseServerPortRaw(const bj::value& raw) {
  if (raw.is_null()) return Fail(errors::New("server_port cannot be empty"));
  if (std::optional<int64_t> port = AsInt(raw)) return std::vector<int64_t>{*port};
  if (const bj::array* list = raw.if_array()) {
    std::vector<int64_t> ports;
    bool ints = true;
    for (const bj::value& e : *list) {
      // One non-integer element spoils the list: [8388, "x"] ends in the type error below, not in
      // a list of one port.
      std::optional<int64_t> port = AsInt(e);
      ints = ints && port.has_value();
      if (port) ports.push_back(*port);
    }
    if (ints) {
      if (ports.empty()) return Fail(errors::New("server_port list cannot be empty"));
      return ports;
    }
  }
  return Fail(errors::Errorf("server_port must be int or int array, got %s", json::Marshal(raw)));
}

// Every element split on commas, each piece trimmed, empty pieces dropped, order kept.
void appendSplit(std::vector<std::string>& out, std::string_view text) {
  for (std::string& piece : state::SplitCommaList(text)) out.push_back(std::move(piece));
}

Result<std::vector<std::string>> parseStringListRaw(const bj::value& raw) {
  std::vector<std::string> out;
  if (raw.is_null()) return out;
  if (const bj::string* s = raw.if_string()) {
    appendSplit(out, *s);
    return out;
  }
  if (const bj::array* list = raw.if_array()) {
    bool strings = true;
    for (const bj::value& e : *list) {
      if (const bj::string* s = e.if_string()) {
        appendSplit(out, *s);
      } else {
        strings = false;
      }
    }
    if (strings) return out;
  }
  return Fail(errors::New("value must be string array or comma-separated string"));
}

Result<std::string> parseAuthHMACKeyRaw(const bj::value& raw) {
  if (raw.is_null()) return std::string();
  if (raw.is_bool()) {
    if (raw.get_bool()) return Fail(errors::New("auth_hmac_key boolean true is invalid"));
    return std::string();
  }
  if (const bj::string* s = raw.if_string()) {
    // The text " False " counts as the boolean false; other strings are returned untrimmed.
    if (unicode::EqualFold(unicode::TrimSpace(*s), "false")) return std::string();
    return std::string(*s);
  }
  return Fail(errors::New("auth_hmac_key must be string, false, or null"));
}

bj::value StringArray(const std::vector<std::string>& list) {
  bj::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

Status Options::LoadBytes(std::string_view data) {
  const std::string trimmed = unicode::TrimSpace(data);
  if (trimmed.empty()) return Fail(errors::New("empty config file"));
  std::map<std::string, bj::value> raw;
  if (Status s = json::Unmarshal(trimmed, raw); !s) return s;

  std::vector<int64_t> ports;
  if (auto it = raw.find("server_port"); it != raw.end()) {
    Result<std::vector<int64_t>> parsed = parseServerPortRaw(it->second);
    if (!parsed) return Fail(parsed.error());
    ports = std::move(*parsed);
    // The ServerPort member holds a single integer, so the decoder gets the first port and the
    // full list waits in ports.
    it->second = ports.front();
  }
  for (const char* key : {"dns_server", "forbidden_ip"}) {
    auto it = raw.find(key);
    if (it == raw.end()) continue;
    Result<std::vector<std::string>> list = parseStringListRaw(it->second);
    if (!list) return Fail(list.error());
    it->second = StringArray(*list);
  }
  // Tests presence, not content: a null or an empty list still counts as set.
  const bool forbidden_set = raw.contains("forbidden_ip");
  if (auto it = raw.find("auth_hmac_key"); it != raw.end()) {
    Result<std::string> key = parseAuthHMACKeyRaw(it->second);
    if (!key) return Fail(key.error());
    it->second = bj::string(*key);
  }

  bj::object adjusted;
  for (auto& [k, v] : raw) adjusted[k] = std::move(v);
  if (Status s = json::Decode(bj::value(std::move(adjusted)), *this); !s) return s;
  ForbiddenIPSet = forbidden_set;
  // Reached with an empty list only if "server_port" was not found in the map; a positive
  // ServerPort then becomes the one-entry list.
  if (ports.empty() && ServerPort > 0) ports.push_back(ServerPort);
  ServerPorts = std::move(ports);
  if (!ServerPorts.empty()) ServerPort = ServerPorts.front();
  return {};
}

}  // namespace velto::connectconfig
