#include "v36/record.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "v36/wire.h"

namespace velto::v36 {

namespace {

constexpr uint64_t kCounterLimit = std::numeric_limits<uint64_t>::max() - 1;  // 2^64 - 2

// Undecoded input of a busy stream comes in every size up to a read's; from kBusyInput on it is
// held in buffers of one size, so that the pool keeps one kind of buffer for it instead of one of
// each bucket, each first made at some late read.
constexpr size_t kBusyInput = 4096;
constexpr size_t kBusyPending = 32768;

bytepool::Buffer AcquirePending(bytepool::Pool& pool, size_t n) {
  bytepool::Buffer b =
      pool.Acquire(static_cast<int64_t>(n >= kBusyInput ? std::max(n, kBusyPending) : n));
  b.resize(n);
  return b;
}

// n(x): x little-endian, then four zero bytes.
void RecordNonce(uint64_t x, uint8_t nonce[12]) {
  wire::Put64LE(nonce, x);
  std::memset(nonce + 8, 0, 4);
}

}  // namespace

RecordCipher::RecordCipher(const Key& key) : aead_(key) {}

Error RecordCipher::FailWith(const Error& err) {
  failed_ = true;
  partial_.Release();
  held_.Release();
  pending_.Release();
  pending_off_ = 0;
  have_header_ = false;
  return err;
}

Status RecordCipher::SealInto(WireBuffer& dst, uint8_t code, std::span<const uint8_t> payload,
                              std::span<const uint8_t> padding) {
  if (failed_ || q_ >= kCounterLimit) return velto::Fail(ErrExhausted);
  const size_t p = padding.size(), l = payload.size();
  if (l > kMaxRecordPayload || (code == 0 && p > kMaxDataPadding) ||
      (code != 0 && (code >= 128 || p > kMaxControlPadding))) {
    return velto::Fail(ErrInvalidMessage);
  }
  uint8_t* h = ad_.data();
  if (code == 0) {
    wire::Put16(h, static_cast<uint16_t>(p));
  } else {
    h[0] = static_cast<uint8_t>(0x80 | code);
    h[1] = static_cast<uint8_t>(p);
  }
  wire::Put16(h + 2, static_cast<uint16_t>(l));
  std::copy(padding.begin(), padding.end(), ad_.begin() + 4);

  const size_t at = dst.size();
  dst.resize(at + kRecordOverhead + p + l);
  uint8_t* out = dst.data() + at;
  uint8_t nonce[12];
  RecordNonce(q_, nonce);
  aead_.Seal(nonce, {}, {h, 4}, out);
  std::copy(padding.begin(), padding.end(), out + kRecordHeaderLen);
  RecordNonce(q_ + 1, nonce);
  aead_.Seal(nonce, {ad_.data(), 4 + p}, payload, out + kRecordHeaderLen + p);
  q_ += 2;
  return {};
}

void RecordCipher::GrowPartial(size_t need) {
  if (partial_.capacity() >= need) return;
  bytepool::Buffer grown = bytepool::V36Pool().Acquire(static_cast<int64_t>(need));
  const size_t held = partial_.size();
  if (held > 0) std::memcpy(grown.data(), partial_.data(), held);
  grown.resize(held);
  partial_ = std::move(grown);
}

// One record from `in` (and the partial buffer). Bytes of a record that is not complete are
// copied into the partial buffer; a record that lies whole in `in` is opened into `out`.
RecordCipher::Decoded RecordCipher::Decode(std::span<const uint8_t> in, uint8_t* out) {
  if (failed_ || q_ >= kCounterLimit) return {0, velto::Fail(ErrExhausted)};
  size_t used = 0;
  auto take_into_partial = [&](size_t want) {
    GrowPartial(want);
    const size_t n = std::min(want - partial_.size(), in.size() - used);
    if (n > 0) std::memcpy(partial_.data() + partial_.size(), in.data() + used, n);
    partial_.resize(partial_.size() + n);
    used += n;
    return partial_.size() == want;
  };
  uint8_t nonce[12];

  if (!have_header_) {
    const uint8_t* sealed = in.data();
    if (!partial_.empty() || in.size() < kRecordHeaderLen || out == nullptr) {
      if (!take_into_partial(kRecordHeaderLen)) return {used, velto::Fail(ErrIncomplete)};
      sealed = partial_.data();
    }
    uint8_t* h = ad_.data();
    RecordNonce(q_, nonce);
    if (!aead_.Open(nonce, {}, {sealed, kRecordHeaderLen}, h)) {
      return {used, velto::Fail(FailWith(ErrAuthFailed))};
    }
    if (h[0] & 0x80) {
      code_ = h[0] & 0x7F;
      padding_len_ = h[1];
      if (code_ == 0) return {used, velto::Fail(FailWith(ErrInvalidMessage))};
    } else {
      code_ = 0;
      padding_len_ = wire::Get16(h);
      if (padding_len_ > kMaxDataPadding) return {used, velto::Fail(FailWith(ErrInvalidMessage))};
    }
    payload_len_ = wire::Get16(h + 2);
    if (payload_len_ > kMaxRecordPayload) return {used, velto::Fail(FailWith(ErrInvalidMessage))};
    have_header_ = true;
  }

  const size_t total = kRecordOverhead + padding_len_ + payload_len_;
  const uint8_t* record = in.data();
  uint8_t* plain = out;
  bool assembled = false;
  if (!partial_.empty() || in.size() < total || out == nullptr) {
    if (!take_into_partial(total)) return {used, velto::Fail(ErrIncomplete)};
    record = plain = partial_.data();
    assembled = true;
  } else {
    used = total;
  }

  std::memcpy(ad_.data() + 4, record + kRecordHeaderLen, padding_len_);
  const size_t body_at = kRecordHeaderLen + padding_len_;
  RecordNonce(q_ + 1, nonce);
  if (!aead_.Open(nonce, {ad_.data(), 4 + padding_len_}, {record + body_at, payload_len_ + 16},
                  plain + body_at)) {
    return {used, velto::Fail(FailWith(ErrAuthFailed))};
  }
  have_header_ = false;
  q_ += 2;
  if (assembled) held_ = std::move(partial_);
  return {used, Record{code_, {plain + body_at, payload_len_}}};
}

Result<Record> RecordCipher::FeedBorrowed(std::span<const uint8_t> input) {
  ReleaseBorrowed();
  if (failed_ || q_ >= kCounterLimit) return velto::Fail(ErrExhausted);
  const size_t undecoded = pending_.size() - pending_off_;
  if (partial_.size() + input.size() + undecoded > kMaxBufferedInput) {
    return velto::Fail(FailWith(ErrInvalidMessage));
  }
  auto& pool = bytepool::V36Pool();
  if (undecoded == 0) {
    if (input.empty()) return velto::Fail(ErrIncomplete);
    if (!partial_.empty() || input.size() < kRecordHeaderLen) {
      // The caller's bytes are only ever copied out of.
      Decoded d = Decode(input, nullptr);
      if (d.record && d.consumed < input.size()) {
        pending_ = AcquirePending(pool, input.size() - d.consumed);
        std::memcpy(pending_.data(), input.data() + d.consumed, input.size() - d.consumed);
        pending_off_ = 0;
      }
      return std::move(d.record);
    }
    // The input goes to the pending buffer; a first record that lies whole in it is opened on
    // the way there instead of being copied first and opened in place after.
    pending_ = AcquirePending(pool, input.size());
    Decoded d = Decode(input, pending_.data());
    if (failed_) return std::move(d.record);
    if (d.consumed < input.size()) {
      std::memcpy(pending_.data() + d.consumed, input.data() + d.consumed,
                  input.size() - d.consumed);
    }
    pending_off_ = d.consumed;
    if (!d.record && pending_off_ == pending_.size()) {
      pending_.Release();
      pending_off_ = 0;
    }
    return std::move(d.record);
  }
  if (!input.empty()) {
    const size_t need = undecoded + input.size();
    if (pending_.capacity() - pending_.size() < input.size()) {
      if (pending_.capacity() >= need) {
        std::memmove(pending_.data(), pending_.data() + pending_off_, undecoded);
      } else {
        bytepool::Buffer grown = AcquirePending(pool, need);
        std::memcpy(grown.data(), pending_.data() + pending_off_, undecoded);
        pending_ = std::move(grown);
      }
      pending_off_ = 0;
      pending_.resize(undecoded);
    }
    const size_t at = pending_.size();
    pending_.resize(at + input.size());
    std::memcpy(pending_.data() + at, input.data(), input.size());
  }

  uint8_t* rest = pending_.data() + pending_off_;
  Decoded d = Decode({rest, pending_.size() - pending_off_}, rest);
  if (failed_) return std::move(d.record);  // every buffer is gone already
  pending_off_ += d.consumed;
  // A drained buffer that holds the borrowed payload goes back at the next call.
  if (!d.record && pending_off_ == pending_.size()) {
    pending_.Release();
    pending_off_ = 0;
  }
  return std::move(d.record);
}

Result<Record> RecordCipher::NextBuffered() {
  if (failed_ || q_ >= kCounterLimit) return velto::Fail(ErrExhausted);
  const size_t undecoded = pending_.size() - pending_off_;
  // With nothing undecoded, a partial record may be held: it needs input.
  if (undecoded == 0) return velto::Fail(ErrIncomplete);
  // Opened in place after the records lent before it, which stay where they are; the partial
  // buffer only takes the bytes of an incomplete record, never a lent one. A drained buffer goes
  // back at the next FeedBorrowed.
  uint8_t* rest = pending_.data() + pending_off_;
  Decoded d = Decode({rest, undecoded}, rest);
  if (!failed_) pending_off_ += d.consumed;
  return std::move(d.record);
}

Result<Record> RecordCipher::OpenInput(std::span<uint8_t> record) {
  ReleaseBorrowed();
  if (failed_ || q_ >= kCounterLimit) return velto::Fail(ErrExhausted);
  if (pending_.size() > pending_off_) return velto::Fail(ErrInvalidMessage);
  Decoded d = Decode(record, record.data());
  // Exactly one whole record: a short one must not leave a partial header behind that the next
  // call would be glued onto.
  if (!d.record && errors::Is(d.record.error(), ErrIncomplete)) {
    return velto::Fail(FailWith(ErrInvalidMessage));
  }
  if (d.record && d.consumed != record.size()) return velto::Fail(FailWith(ErrInvalidMessage));
  return std::move(d.record);
}

size_t RecordCipher::BufferedLen() const {
  return partial_.size() + (pending_.size() - pending_off_);
}

void RecordCipher::ReleaseBorrowed() {
  held_.Release();
  if (!pending_.empty() && pending_off_ == pending_.size()) {
    pending_.Release();
    pending_off_ = 0;
  }
}

void RecordCipher::Close() { FailWith(ErrExhausted); }

}  // namespace velto::v36
