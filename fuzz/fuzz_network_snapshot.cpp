// Reads arbitrary bytes as a network snapshot file and restores it against the in-memory network
// API: decoding and validation never crash; a list that does not validate runs nothing; one that
// does decodes and encodes back to the same bytes (so a snapshot read and written again is
// stable) and restores without reaching past the fake.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/runner.h"
#include "support/fake_network_api.h"

using namespace velto;
using namespace velto::packetnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static FakeClock clock;
  auto api = std::make_shared<testing::FakeNetworkAPI>();
  api->AddInterface("velto0", 7);
  windowsWireGuardConfigurator conf(api, {}, nullptr, &clock);
  Status restored = conf.RestoreSnapshot(Context::Background(), in);

  Result<windowsNetworkSnapshot> snap = decodeWindowsNetworkSnapshot(in);
  if (!snap) return 0;
  if (!validateWindowsSnapshotOperations(snap->Reverts)) {
    if (!api->Calls().empty()) std::abort();  // refused whole
    return 0;
  }
  if (api->Calls().size() != snap->Reverts.size()) std::abort();  // every one ran
  const std::string once = encodeWindowsNetworkSnapshot(*snap);
  Result<windowsNetworkSnapshot> again = decodeWindowsNetworkSnapshot(once);
  if (!again || encodeWindowsNetworkSnapshot(*again) != once) std::abort();
  (void)restored;
  return 0;
}
