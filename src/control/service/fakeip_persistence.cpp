#include "control/service/fakeip_persistence.h"

#include <openssl/sha.h>

#include "base/hex.h"
#include "base/unicode.h"

namespace velto::control {

std::string fakeIPScopeKey(std::string_view device, std::string_view kind, std::string_view value) {
  static constexpr std::string_view kLabel{"velto-fake-ip/v1\0", 17};
  std::string msg;
  msg.reserve(kLabel.size() + device.size() + kind.size() + value.size() + 2);
  msg.append(kLabel).append(device).push_back('\0');
  msg.append(kind).push_back('\0');
  msg.append(value);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  return hex::Encode(std::span<const uint8_t>(digest, sizeof digest));
}

fakeip::FakeIPAccountScope fakeIPPersistentAccount(const state::PersistentState& st) {
  fakeip::FakeIPAccountScope s;
  const std::string& device = st.DeviceID;
  if (!device.empty()) s.Device = fakeIPScopeKey(device, "device", device);
  s.Anonymous = !st.CachedUserInfo && st.AuthState != "logged_in";
  if (st.CachedUserInfo) {
    if (st.CachedUserInfo->ID != 0) {
      s.ID = fakeIPScopeKey(device, "id", std::to_string(st.CachedUserInfo->ID));
    }
    const std::string number = unicode::TrimSpace(st.CachedUserInfo->UserNumber);
    if (!number.empty()) s.Number = fakeIPScopeKey(device, "number", number);
  }
  return s;
}

fakeip::FakeIPPersistenceConfig fakeIPPersistenceConfig(const state::PersistentState& st,
                                                        const std::string& config_dir) {
  return {.Directory = config_dir + "/fake-ip",
          .Account = fakeIPPersistentAccount(st),
          .PreviouslyUsed = st.HasReconnectHistory() || !st.ConnectedNodeID.empty(),
          .Log = nullptr};
}

}  // namespace velto::control
