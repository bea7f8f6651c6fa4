// The padding record that ends a v36 time-probe reply, read by TimePaddingSize (its first 20
// bytes) and openTimePadding (the whole record): input bytes as they come off the wire, and
// records sealed here from input-chosen codes, payloads and padding, optionally damaged. Only an
// undamaged data record with an empty payload and padding within the limit opens, and then to
// exactly its padding length.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "v36/echo.h"
#include "v36/frames.h"
#include "v36/record.h"

using namespace velto;
using namespace velto::v36;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Key key{};
  key[0] = 3;
  const size_t largest = TimeReplyMaxPadding(data[1] % 255 + 1);
  std::span<const uint8_t> in(data + 2, size - 2);
  if ((data[0] & 1) == 0) {
    (void)TimePaddingSize(in, largest, key);
    std::vector<uint8_t> record(in.begin(), in.end());
    if (openTimePadding(record, largest, key)) std::abort();  // nobody sealed these bytes
    return 0;
  }
  if (in.size() < 4) return 0;
  uint8_t code = in[0] % 4 == 0 ? CodeData : in[0];
  const size_t pad = in[1];
  const size_t len = in[2] % 8;
  const bool damage = in[3] & 1;
  RecordCipher tx(key);
  WireBuffer stream;
  std::vector<uint8_t> payload(len, 0x11);
  if (code != CodeData && pad > kMaxControlPadding) return 0;
  if (!tx.SealInto(stream, code, payload, std::vector<uint8_t>(pad, 0))) return 0;
  std::vector<uint8_t> record(stream.begin(), stream.end());
  if (damage && !record.empty()) record[in[3] % record.size()] ^= 0x80;
  Result<size_t> size_from_header = TimePaddingSize(record, largest, key);
  Result<size_t> opened = openTimePadding(record, largest, key);
  const bool want = !damage && code == CodeData && len == 0 && pad >= 1 && pad <= largest;
  if (opened.has_value() != want) {
    // A flipped byte may still leave the record valid only where no check covers it: none.
    std::abort();
  }
  if (opened && (*opened != pad || !size_from_header || *size_from_header != record.size())) {
    std::abort();
  }
  return 0;
}
