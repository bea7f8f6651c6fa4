#include "engine/dnslockdown/resolv_conf_state.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/format.h"
#include "base/json.h"
#include "engine/dnslockdown/link_layer.h"
#include "netaddr/text.h"

namespace velto::dnslockdown {

namespace {

struct resolvConfRaw {
  std::string Kind;  // "file", "symlink" or "absent"
  uint32_t Mode = 0;
  std::string Target;
  std::vector<uint8_t> Content;
  using R = resolvConfRaw;
  static constexpr auto kFields = std::tuple{json::Field{"kind", &R::Kind, json::Always},
                                             json::Field{"mode", &R::Mode, json::OmitEmpty},
                                             json::Field{"target", &R::Target, json::OmitEmpty},
                                             json::Field{"content", &R::Content, json::OmitEmpty}};
};

bool blank(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string encodeResolvConfRaw(const packetnet::resolvConfFileState& s) {
  resolvConfRaw r;
  if (!s.exists) {
    r.Kind = "absent";
  } else if (s.symlink) {
    r.Kind = "symlink";
    r.Target = s.target;
  } else {
    r.Kind = "file";
    r.Mode = s.mode;
    r.Content.assign(s.content.begin(), s.content.end());
  }
  return json::Marshal(r);
}

Result<packetnet::resolvConfFileState> decodeResolvConfRaw(std::string_view raw) {
  resolvConfRaw r;
  if (Status st = json::Unmarshal(raw, r); !st) {
    return Fail(errors::Errorf("decode resolv.conf recovery state: %w", st.error()));
  }
  packetnet::resolvConfFileState s;
  if (r.Kind == "absent") return s;
  s.exists = true;
  if (r.Kind == "symlink" && !r.Target.empty()) {
    s.symlink = true;
    s.target = std::move(r.Target);
    return s;
  }
  if (r.Kind != "file" || r.Mode > 07777) {
    return Fail(errors::Errorf("decode resolv.conf recovery state: %w",
                               Error::New("unknown kind " + r.Kind)));
  }
  s.mode = r.Mode;
  s.content.assign(r.Content.begin(), r.Content.end());
  return s;
}

resolvConfNames parseResolvConf(std::string_view bytes) {
  resolvConfNames n;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0][0] == '#' || f[0][0] == ';') continue;
    if (f[0] == "nameserver" && f.size() >= 2) {
      if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(f[1], true)) {
        n.servers.push_back(dnsServerText(*ip));
      }
    } else if ((f[0] == "search" || f[0] == "domain") && f.size() >= 2) {
      n.search.clear();
      for (size_t i = 1; i < f.size(); ++i) {
        // Names the record's JSON keeps byte for byte; the raw state keeps the rest.
        if (std::all_of(f[i].begin(), f[i].end(), [](char c) { return c > ' ' && c < 0x7f; })) {
          n.search.emplace_back(f[i]);
        }
      }
    }
  }
  return n;
}

}  // namespace velto::dnslockdown
