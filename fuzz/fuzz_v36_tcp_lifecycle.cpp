// A v36 tunnel's TCP stream lifecycle driven by frames that passed validation: each input frame
// (code and payload) is validated as the tunnel does, and what passes, together with local sends,
// drives the lifecycle in input order. Every operation either applies in full or refuses with
// ErrInvalidMessage and changes nothing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "v36/frames.h"
#include "v36/v36.h"
#include "v36/wire.h"

using namespace velto;
using namespace velto::v36;

namespace {

void Check(const Lifecycle& before, const Lifecycle& after, const Error& err) {
  if (!err) return;
  if (!errors::Is(err, ErrInvalidMessage) || !(before == after)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto byte = [&]() -> uint8_t {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  };
  Lifecycle lc;
  while (!in.empty()) {
    const uint8_t op = byte();
    const uint64_t g = byte() % 4;
    // A received frame: code and payload from the input, validated first.
    if (op & 0x80) {
      const uint8_t code = byte();
      const size_t want = byte() % 48;  // read before in.size(): byte() shortens in
      const size_t n = std::min(in.size(), want);
      std::vector<uint8_t> payload(in.begin(), in.begin() + n);
      in = in.subspan(n);
      if (!ValidateTCPFrame(code, payload)) continue;
      if (Result<OpenRequest> open = ParseOpen(payload); open && open->first.size() > n) {
        std::abort();
      }
    }
    const Lifecycle before = lc;
    Error err;
    switch (op % 13) {
      case 0:
        err = ErrorOf(lc.Open(g));
        break;
      case 1:
        err = ErrorOf(lc.SendData());
        break;
      case 2:
        err = ErrorOf(lc.ReceiveData());
        break;
      case 3:
        err = ErrorOf(lc.SentFIN(g));
        break;
      case 4:
        err = ErrorOf(lc.ReceivedFIN(g));
        break;
      case 5:
        err = ErrorOf(lc.SentACK(g));
        break;
      case 6:
        err = ErrorOf(lc.ReceivedACK(g));
        break;
      case 7:
        err = ErrorOf(lc.Retire());
        break;
      case 8:
        err = ErrorOf(lc.ReceivedClose(g));
        break;
      case 9:
        err = ErrorOf(lc.CommitCloseACK(g));
        break;
      case 10:
        err = ErrorOf(lc.Switch());
        break;
      case 11:
        (void)lc.Ready();
        break;
      default:
        break;
    }
    Check(before, lc, err);
  }
  return 0;
}
