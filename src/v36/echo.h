// Echo messages (ICMP echo carried over a UDP association) and time probes (a TCP handshake that
// only asks for the server's clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "echo/record.h"
#include "v36/v36.h"

namespace velto::v36 {

using echo::Echo;
using echo::IPAddr;
using echo::kMaxEchoPayload;

// CapEchoIPv4, CapEchoIPv6, or 0 for a peer that cannot be echoed.
uint32_t Capability(const Echo& e);
Result<std::vector<uint8_t>> Marshal(const Echo& e, uint8_t direction);
Result<Echo> ParseEcho(std::span<const uint8_t> message, uint8_t direction);

struct TimeSample {
  uint64_t Time = 0;
  uint64_t Past = 0;
  uint64_t Future = 0;
  uint16_t Scope = 0;
};

// The largest padding a time reply may carry for a probe that sent p bytes.
inline size_t TimeReplyMaxPadding(size_t p) { return p + 46 < 255 ? p + 46 : 255; }

// The whole length of the reply's padding record from its first 20 bytes.
Result<size_t> TimePaddingSize(std::span<const uint8_t> first, size_t largest_padding,
                               const Key& time_padding_key);
// Checks and opens the padding record (in place); its padding length.
Result<size_t> openTimePadding(std::span<uint8_t> record, size_t largest_padding,
                               const Key& time_padding_key);

class TimeProbe {
 public:
  struct Started;
  // The probe flight: message 1 of a time-probe hello, then one padding record under the early
  // key. `padding` is 1 to 255 bytes.
  static Result<Started> Start(std::span<const uint8_t> padding, const RandomSource& random,
                               const Key& server_public_key, const Hello& hello);

  // Reads exactly n bytes into the span.
  using ReadFull = std::function<Status(std::span<uint8_t>)>;
  // The whole reply. The handshake is destroyed on every exit.
  Result<TimeSample> ReadReply(const ReadFull& read);

  // The same in steps, for callers that read by themselves: the 88-byte handshake reply, then
  // the padding record's first 20 bytes (its length), then the whole record.
  Status ReadReplyHandshake(std::span<const uint8_t> message2);
  Result<size_t> ReplyRecordLen(std::span<const uint8_t> first);
  Result<TimeSample> FinishReply(std::span<uint8_t> record);

  void Destroy();

 private:
  TimeProbe(Handshake hs, size_t padding) : hs_(std::move(hs)), padding_(padding) {}

  Handshake hs_;
  size_t padding_ = 0;
  bool have_reply_ = false;
  TimeSample sample_;
  Key padding_key_{};
};

struct TimeProbe::Started {
  TimeProbe probe;
  std::vector<uint8_t> flight;
};

// StartTimeProbe, as the tunnel code names it.
inline Result<TimeProbe::Started> StartTimeProbe(std::span<const uint8_t> padding,
                                                 const RandomSource& random,
                                                 const Key& server_public_key, const Hello& hello) {
  return TimeProbe::Start(padding, random, server_public_key, hello);
}

}  // namespace velto::v36
