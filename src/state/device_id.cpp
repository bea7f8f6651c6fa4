#include "state/device_id.h"

#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/unicode.h"
#include "config/config.h"
#include "state/store.h"

namespace velto::state {

Result<std::string> GenerateDeviceID() {
  std::array<uint8_t, 16> b{};
  Result<size_t> n = config::randomRead(b);
  if (!n) return Fail(errors::Errorf("generate device id: %w", n.error()));
  if (*n != b.size()) return Fail(errors::Errorf("generate device id: %w", ErrUnexpectedEOF));
  auto hex = [&](size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(b.data()) + from, to - from);
  };
  return Sprintf("%x-%x-%x-%x-%x", hex(0, 4), hex(4, 6), hex(6, 8), hex(8, 10), hex(10, 16));
}

Result<std::string> EnsureDeviceID(Store* store) {
  if (store == nullptr) return Fail(errors::New("ensure device id: store is nil"));
  Result<PersistentState> st = store->Load();
  if (!st) return Fail(st.error());
  if (std::string id = unicode::TrimSpace(st->DeviceID); !id.empty()) return id;

  Result<std::string> generated = GenerateDeviceID();
  if (!generated) return Fail(generated.error());
  std::string result = *generated;
  Result<PersistentState> updated = store->Update([&](PersistentState& s) -> Status {
    // Another process may have stored one since our load; the lock makes this check final.
    if (std::string id = unicode::TrimSpace(s.DeviceID); !id.empty()) {
      result = id;
      return {};
    }
    s.DeviceID = *generated;
    return {};
  });
  if (!updated) return Fail(updated.error());
  if (std::string id = unicode::TrimSpace(updated->DeviceID); !id.empty()) return id;
  return result;
}

Result<PersistentState> LoadWithDeviceID(Store* store) {
  if (Result<std::string> id = EnsureDeviceID(store); !id) return Fail(id.error());
  return store->Load();
}

}  // namespace velto::state
