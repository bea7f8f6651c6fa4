/*
 * Builds the default state record and supplies PAC versions: NextPACVersion steps a usable number
 * and otherwise calls RandomPACVersion, which goes through the replaceable randomPACVersionFunc.
 */
#include "state/persistent_state.h"

#include <random>

#include "base/unicode.h"
#include "state/parse_int.h"

namespace velto::state {
namespace {

constexpr int64_t kMaxPACVersion = 2147483646;

}  // namespace

std::function<std::string()> randomPACVersionFunc = defaultRandomPACVersion;

std::vector<Listener> DefaultListeners() {
  return {{"local-socks", "socks5", "127.0.0.1:1080"}, {"local-http", "http", "127.0.0.1:1080"}};
}

PersistentState DefaultPersistentState() {
  PersistentState st;
  st.Version = 1;
  st.AuthState = "logged_out";
  st.Mode.Transport = "auto";
  st.Mode.Policy = "global";
  st.Mode.LocalProxy = "on";
  st.AutoConnect = "off";
  st.TCPFastOpen = "auto";
  st.Catalog.Stale = true;
  st.ProxyListeners = DefaultListeners();
  return st;
}

bool UsesGroupSelector(const std::optional<SmartMatch>& match) {
  if (!match) return false;
  for (std::string_view kind :
       {"tab", "group", "subgroup", "tab-group", "tab-subgroup", "nested-subgroup"}) {
    if (match->Kind == kind) return true;
  }
  return false;
}

std::string defaultRandomPACVersion() {
  // Each thread has its own generator, seeded on first use, so concurrent calls share no generator
  // state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(std::uniform_int_distribution<int64_t>(1, kMaxPACVersion)(rng));
}

std::string RandomPACVersion() { return randomPACVersionFunc(); }

std::string NextPACVersion(std::string_view current) {
  auto n = ParseDecimalInt64(unicode::TrimSpace(current));
  // The strict upper bound keeps n + 1 in range: "41" gives "42", while "2147483646", "0" and text
  // that is no number get a random version.
  if (n && *n >= 1 && *n < kMaxPACVersion) return std::to_string(*n + 1);
  return RandomPACVersion();
}

}  // namespace velto::state
