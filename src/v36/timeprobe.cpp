/*
 * Runs the client side of a one-shot time query over TCP. Start builds a flight of handshake
 * message 1 plus one padding-only record; the reply is handshake message 2, whose payload is the
 * sample, followed by a padding-only record under a key derived from that handshake.
 * ReadReplyHandshake, ReplyRecordLen and FinishReply take the reply in that order, and ReadReply
 * drives them from a blocking-style reader. The sample is handed out only once the trailing record
 * has opened too.
 */
#include <sodium.h>

#include "v36/echo.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/wire.h"

namespace velto::v36 {

namespace {

constexpr size_t kTimeReplyLen = 40;

Result<TimeSample> ParseTimeReply(std::span<const uint8_t> p) {
  // The length test comes first, so the fixed offsets after it stay inside the span.
  if (p.size() != kTimeReplyLen || p[0] != ProtocolVersion || p[1] != 1 ||
      wire::Get16(&p[2]) != 0 || wire::Get32(&p[4]) != CapTimeProbe || wire::Get16(&p[34]) != 0 ||
      wire::Get32(&p[36]) != 0) {
    return Fail(ErrInvalidMessage);
  }
  TimeSample s{wire::Get64(&p[8]), wire::Get64(&p[16]), wire::Get64(&p[24]), wire::Get16(&p[32])};
  if (s.Time == 0 || s.Past == 0 || s.Future == 0 || s.Scope == 0) return Fail(ErrInvalidMessage);
  return s;
}

}  // namespace

Result<size_t> TimePaddingSize(std::span<const uint8_t> first, size_t largest_padding,
                               const Key& time_padding_key) {
  if (first.size() < kRecordHeaderLen) return Fail(ErrInvalidMessage);
  AEAD aead(time_padding_key);
  uint8_t nonce[12] = {};  // counter 0
  uint8_t h[4];
  if (!aead.Open(nonce, {}, first.first(kRecordHeaderLen), h)) return Fail(ErrAuthFailed);
  const size_t r = wire::Get16(h);
  // r is the padding length and bytes 2-3 the payload length, which must be 0. With r = 100 the
  // whole record is 136 bytes: 20 of header, 100 of padding and a 16-byte tag.
  if (r < 1 || r > largest_padding || wire::Get16(h + 2) != 0) return Fail(ErrInvalidMessage);
  return r + kRecordOverhead;
}

Result<size_t> openTimePadding(std::span<uint8_t> record, size_t largest_padding,
                               const Key& time_padding_key) {
  auto len = TimePaddingSize(record, largest_padding, time_padding_key);
  if (!len) return Fail(len.error());
  if (*len != record.size()) return Fail(ErrInvalidMessage);
  // A new cipher starts at counter 0, so it opens the same header again; the check above used its
  // own AEAD and left the record unchanged.
  RecordCipher rc(time_padding_key);
  auto opened = rc.OpenInput(record);
  if (!opened) return Fail(opened.error());
  if (opened->code != CodeData || !opened->payload.empty()) return Fail(ErrInvalidMessage);
  return *len - kRecordOverhead;
}

Result<TimeProbe::Started> TimeProbe::Start(std::span<const uint8_t> padding,
                                            const RandomSource& random,
                                            const Key& server_public_key, const Hello& hello) {
  if (padding.empty() || padding.size() > kMaxControlPadding) return Fail(ErrInvalidMessage);
  // Changes go to a copy; the caller's hello keeps its own secret and capabilities.
  Hello probe = hello;
  probe.Caps = CapTimeProbe;
  probe.Timestamp = 0;
  probe.RecvBudget = 0;
  probe.EchoIfRoom = false;
  if (random) {
    if (Status s = random(probe.EarlySecret); !s) return Fail(s.error());
  } else {
    randombytes_buf(probe.EarlySecret.data(), probe.EarlySecret.size());
  }
  auto started = Handshake::StartClient(TransportTCP, {}, random, server_public_key, probe);
  // Wiped ahead of the error check, so a failed start clears the copy as well.
  Wipe(probe.EarlySecret);
  if (!started) return Fail(started.error());
  Key early = started->handshake.EarlyKey();
  RecordCipher tx(early);
  Wipe(early);
  WireBuffer record;
  if (Status s = tx.SealInto(record, CodeData, {}, padding); !s) return Fail(s.error());
  std::vector<uint8_t> flight = std::move(started->message1);
  flight.insert(flight.end(), record.begin(), record.end());
  return Started{TimeProbe(std::move(started->handshake), padding.size()), std::move(flight)};
}

Status TimeProbe::ReadReplyHandshake(std::span<const uint8_t> message2) {
  if (hs_.Destroyed()) return Fail(ErrInvalidMessage);
  auto m = hs_.ReadMessage2(message2);
  // One attempt per probe: the handshake is destroyed whether or not message 2 was accepted.
  hs_.Destroy();
  if (!m) return Fail(errors::Is(m.error(), ErrInvalidMessage) ? ErrInvalidMessage : ErrAuthFailed);
  auto sample = ParseTimeReply(m->payload);
  // Derived before the wipe below, and only for a well-formed sample.
  if (sample) padding_key_ = DeriveTimePaddingKey(m->responder_to_initiator, m->handshake_hash);
  Wipe(m->responder_to_initiator);
  if (!sample) return Fail(sample.error());
  sample_ = *sample;
  have_reply_ = true;
  return {};
}

Result<size_t> TimeProbe::ReplyRecordLen(std::span<const uint8_t> first) {
  if (!have_reply_) return Fail(ErrInvalidMessage);
  auto len = TimePaddingSize(first, TimeReplyMaxPadding(padding_), padding_key_);
  // A failure ends the probe, even one caused by fewer than 20 bytes; success changes nothing, so
  // FinishReply can follow.
  if (!len) Destroy();
  return len;
}

Result<TimeSample> TimeProbe::FinishReply(std::span<uint8_t> record) {
  if (!have_reply_) return Fail(ErrInvalidMessage);
  auto opened = openTimePadding(record, TimeReplyMaxPadding(padding_), padding_key_);
  const TimeSample sample = sample_;
  // Success or failure, the key is wiped and a second call gets ErrInvalidMessage.
  Destroy();
  if (!opened) return Fail(opened.error());
  return sample;
}

Result<TimeSample> TimeProbe::ReadReply(const ReadFull& read) {
  if (hs_.Destroyed()) return Fail(ErrInvalidMessage);
  std::vector<uint8_t> buf(kTCPMessage2Len);
  if (Status s = read(buf); !s) {
    Destroy();
    return Fail(s.error());
  }
  if (Status s = ReadReplyHandshake(buf); !s) return Fail(s.error());
  buf.resize(kRecordHeaderLen);
  if (Status s = read(buf); !s) {
    Destroy();
    return Fail(s.error());
  }
  auto len = ReplyRecordLen(buf);
  if (!len) return Fail(len.error());
  // Growing the buffer keeps the 20 header bytes already read; the next read fills in the rest
  // behind them.
  buf.resize(*len);
  if (Status s = read(std::span(buf).subspan(kRecordHeaderLen)); !s) {
    Destroy();
    return Fail(s.error());
  }
  return FinishReply(buf);
}

void TimeProbe::Destroy() {
  hs_.Destroy();
  have_reply_ = false;
  Wipe(padding_key_);
}

}  // namespace velto::v36
