// Stored values of the fake-IP lease cache: arbitrary bytes through the envelope decoder and, by
// the first byte, the marker, owner record or lease checks of start-up. Whatever decodes (and,
// for the records with checks, passes them) is encoded again and decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/split/fakeip_cache_codec.h"
#include "engine/split/fakeip_persistence.h"
#include "engine/split/fakeip_state.h"
#include "netaddr/prefix.h"

using namespace velto;
using namespace velto::split;

namespace {

template <typename T>
void RoundTrip(const T& rec) {
  T again;
  if (!fakeIPCacheDecode(fakeIPCacheEncode(rec), again) || !(again == rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock clock(Time::FromUnix(1700000000));
  static const std::shared_ptr<fakeIPState> st = [] {
    FakeIPStoreConfig cfg{.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
                          .V6Pool = *netaddr::ParsePrefix("fd00::/96"),
                          .Now = &clock};
    return *newFakeIPState(cfg);
  }();
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An envelope that opens seals again (never longer: the stored form may only add blanks) to
  // one that opens to the same payload bytes.
  if (Result<std::string_view> payload = fakeIPCacheOpen(in)) {
    const std::string bytes(*payload);
    const std::string sealed = fakeIPCacheSeal(bytes);
    Result<std::string_view> again = fakeIPCacheOpen(sealed);
    if (sealed.size() > in.size() || !again || *again != bytes) std::abort();
  }
  const Time now = clock.Now();
  switch (data[0] % 3) {
    case 0: {
      fakeIPCacheMarker m;
      if (fakeIPCacheDecode(in, m) && fakeIPCacheMarkerValid(m)) RoundTrip(m);
      break;
    }
    case 1: {
      fakeIPCacheMeta m;
      if (fakeIPCacheDecode(in, m) && fakeIPCacheCheckMeta(*st, m, now)) RoundTrip(m);
      break;
    }
    default: {
      fakeIPCacheLease l;
      const fakeIPCacheMeta owner{.version = 1, .written_at = now, .scope = 5};
      if (fakeIPCacheDecode(in, l) && fakeIPCacheCheckLease(*st, owner, l.fake, l)) RoundTrip(l);
      break;
    }
  }
  return 0;
}
