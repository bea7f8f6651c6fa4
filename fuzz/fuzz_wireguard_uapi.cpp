// Arbitrary text as a UAPI set operation on a device that is not up. Whatever it leaves, the get
// text describes it, a set of that text applies cleanly, and applying it again changes nothing.
// The same text read as a get text by the WireGuard process gives either no handshake or one
// with positive seconds and nanoseconds below a second; the device's own get text, which has had
// no handshake, gives none.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/wgprocess/wgprocess.h"
#include "engine/wireguard/wireguard.h"

using namespace velto;
using namespace velto::wireguard;

namespace {

class NullTun final : public Tun {
 public:
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ErrClosedConnection);
  }
  Status Write(std::span<const std::span<uint8_t>>, size_t) override { return {}; }
  int MTU() override { return 1420; }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

Device& TheDevice() {
  static FakeClock clock;
  static std::unique_ptr<Device> device = [] {
    auto d = NewDevice(std::make_unique<NullTun>(), NewStdBind(),
                       DeviceOptions{.clock = &clock, .workers = 1});
    if (!d) std::abort();
    return std::move(*d);
  }();
  return *device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device& dev = TheDevice();
  if (!dev.IpcSet("replace_peers=true\n")) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const wgprocess::HandshakeTime hs = wgprocess::wireGuardLatestHandshakeFromUAPI(text);
  if (!hs.IsZero() && (hs.sec <= 0 || hs.nsec < 0 || hs.nsec > 999'999'999)) std::abort();
  auto st = dev.IpcSet(text);
  if (!st && UAPIErrno(st.error()) >= 0) std::abort();
  auto got = dev.IpcGet();
  if (!got) std::abort();
  if (!wgprocess::wireGuardLatestHandshakeFromUAPI(*got).IsZero()) std::abort();
  // The get text carries counters that a set does not take; drop them before setting it back.
  std::string settable;
  size_t pos = 0;
  while (pos < got->size()) {
    size_t nl = got->find('\n', pos);
    std::string_view line(got->data() + pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("last_handshake_time_") || line.starts_with("tx_bytes=") ||
        line.starts_with("rx_bytes=")) {
      continue;
    }
    settable.append(line);
    settable += '\n';
  }
  if (!dev.IpcSet(settable)) std::abort();
  auto again = dev.IpcGet();
  if (!again || *again != *got) std::abort();
  return 0;
}
