// The record decoder: arbitrary bytes fed in arbitrary chunks, and genuine records (built from
// the input) fed in arbitrary chunks, optionally with one byte changed, which must come out
// exactly as sealed or fail.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "v36/frames.h"
#include "v36/record.h"

namespace {

using namespace velto;
using namespace velto::v36;

struct Reader {
  std::span<const uint8_t> in;
  // Gives 0 once the input has run out, so later choices still have a defined value.
  uint8_t Byte() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
};

struct Frame {
  uint8_t code;
  std::vector<uint8_t> payload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{{data, size}};
  const uint8_t mode = r.Byte();
  Key key{};
  key[0] = 1;
  RecordCipher rx(key);
  WireBuffer stream;
  std::vector<Frame> sent;
  if (mode & 1) {
    RecordCipher tx(key);
    const int n = r.Byte() % 6;
    for (int i = 0; i < n; i++) {
      uint8_t code = r.Byte() % 10;
      if (code == 2) code = CodeData;
      const size_t len = r.U16() % (kMaxRecordPayload + 1);
      // The padding limit depends on the code. Both lengths are kept within their limits because a
      // refused seal aborts below.
      const size_t pad =
          r.U16() % (code == CodeData ? kMaxDataPadding + 1 : kMaxControlPadding + 1);
      std::vector<uint8_t> payload(len, static_cast<uint8_t>(i));
      if (!tx.SealInto(stream, code, payload, std::vector<uint8_t>(pad, 0xA5))) std::abort();
      sent.push_back({code, std::move(payload)});
    }
    // The XOR mask runs from 1 to 255 and is never 0, so the chosen byte really changes: an input
    // byte of 254 gives 255, and 255 gives 1.
    if (mode & 2 && !stream.empty()) stream[r.U16() % stream.size()] ^= 1 + r.Byte() % 255;
  } else {
    stream.assign(r.in.begin(), r.in.end());
    r.in = {};
  }

  std::vector<Frame> got;
  bool failed = false;
  for (size_t at = 0; at <= stream.size() && !failed;) {
    // Once the input is used up, the rest of stream goes in as one piece, so zero-length chunks
    // cannot repeat for ever.
    size_t n = r.in.empty() ? stream.size() - at : r.U16() % 20000;
    n = std::min(n, stream.size() - at);
    auto rec = rx.FeedBorrowed({stream.data() + at, n});
    at += n;
    // One chunk may complete several records, so empty feeds drain them until an error;
    // ErrIncomplete only means that more bytes are needed, and any other error ends the run.
    for (; rec; rec = rx.FeedBorrowed({})) {
      (void)ValidateTCPFrame(rec->code, rec->payload);
      got.push_back({rec->code, {rec->payload.begin(), rec->payload.end()}});
    }
    if (!errors::Is(rec.error(), ErrIncomplete)) failed = true;
    if (n == 0 && at == stream.size()) break;
  }
  // Bit 0 set and bit 1 clear means sealed and left undamaged: mode 5 is compared here, mode 3 is
  // not.
  if ((mode & 3) == 1) {
    // Untouched records come out whole and in order.
    if (failed || got.size() != sent.size() || rx.BufferedLen() != 0) std::abort();
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i].code != sent[i].code || got[i].payload != sent[i].payload) std::abort();
    }
  }
  return 0;
}
