/*
 * Seals and opens the records of one stream direction, each direction with its own sub-key and
 * nonce counter. MakeDirectionAEAD derives the sub-key from session key and salt, and both Make
 * functions start from it with the counter at zero. ChunkOpener::Feed runs a state machine over
 * header, padding and payload, with Assemble collecting records that arrive in pieces. Sealer and
 * opener stay in step only if records are opened in the order they were sealed, since the nonce is
 * not sent.
 */
#include "cipher/chunk.h"

#include <cstring>

#include "base/format.h"
#include "cipher/kdf.h"

namespace velto::cipher {

Result<std::unique_ptr<AEAD>> MakeDirectionAEAD(const MethodSpec& spec,
                                                std::span<const uint8_t> key,
                                                std::span<const uint8_t> salt) {
  if (key.size() != static_cast<size_t>(spec.KeySize)) {
    return Fail(
        errors::Errorf("session key length mismatch: got=%d want=%d", key.size(), spec.KeySize));
  }
  if (salt.size() != static_cast<size_t>(spec.KeySize)) {
    return Fail(errors::Errorf("salt length mismatch: got=%d want=%d", salt.size(), spec.KeySize));
  }
  // The salt gives each direction a sub-key of its own, which lets the nonce counter begin at
  // zero. The AEAD copies the sub-key, so sub may go away on return.
  Result<Bytes> sub = DeriveSubkey(spec, salt, key);
  if (!sub) return Fail(sub.error());
  return newAEADCipher(spec.Name, *sub);
}

Result<std::unique_ptr<ChunkSealer>> ChunkSealer::Make(const MethodSpec& spec,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> salt) {
  Result<std::unique_ptr<AEAD>> aead = MakeDirectionAEAD(spec, key, salt);
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<ChunkSealer>(new ChunkSealer(std::move(*aead), spec.NonceSize));
}

Status ChunkSealer::SealRecord(std::span<const uint8_t> p, uint8_t* out) {
  Status st = aead_->Seal(nonce_.bytes(), p, out);
  // Advances even when sealing failed, so that no nonce is used for two records.
  nonce_.Increment();
  return st;
}

Result<std::unique_ptr<ChunkOpener>> ChunkOpener::Make(const MethodSpec& spec,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> salt,
                                                       bool allow_control) {
  Result<std::unique_ptr<AEAD>> aead = MakeDirectionAEAD(spec, key, salt);
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<ChunkOpener>(
      new ChunkOpener(std::move(*aead), spec.NonceSize, allow_control));
}

// A whole record at the front of b is returned as a view of the caller's bytes, with no copy.
// Otherwise the pieces gather in reasm_, and n must stay the same until ResetAssembly. The result
// is valid only until that reset or until the caller's buffer goes, so Feed opens the record first
// and resets afterwards.
std::span<const uint8_t> ChunkOpener::Assemble(std::span<const uint8_t>& b, size_t n) {
  if (size_ == 0) {
    if (b.size() >= n) {
      std::span<const uint8_t> rec = b.first(n);
      b = b.subspan(n);
      return rec;
    }
    if (b.empty()) return {};
  }
  if (reasm_.capacity() < n) {
    bytepool::Buffer bigger = bytepool::LegacyLargePool().Acquire(static_cast<int64_t>(n));
    if (size_ > 0) std::memcpy(bigger.data(), reasm_.data(), size_);
    reasm_ = std::move(bigger);
  }
  reasm_.resize(reasm_.capacity());
  size_t take = std::min(n - size_, b.size());
  std::memcpy(reasm_.data() + size_, b.data(), take);
  size_ += take;
  b = b.subspan(take);
  if (size_ < n) return {};
  return {reasm_.data(), n};
}

Status ChunkOpener::Feed(std::span<const uint8_t> b, std::vector<AEADFrame>* out) {
  const size_t first = out->size();
  auto fail = [&](Error e) -> Status {
    out->erase(out->begin() + static_cast<std::ptrdiff_t>(first), out->end());
    ResetAssembly();
    return Fail(std::move(e));
  };
  for (;;) {
    if (state_ == kHeader) {
      std::span<const uint8_t> rec = Assemble(b, kHeaderRecord);
      if (rec.empty()) break;
      uint8_t h[4];
      Status st = aead_->Open(nonce_.bytes(), rec, h);
      nonce_.Increment();
      ResetAssembly();
      if (!st) return fail(st.error());
      // Both header fields are big-endian. The bytes 81 05 00 00 set the top bit, so this is a
      // control chunk with code 1, 5 bytes of padding and an empty payload.
      uint16_t word = static_cast<uint16_t>(h[0] << 8 | h[1]);
      payload_len_ = static_cast<size_t>(h[2] << 8 | h[3]);
      control_flag_ = (word & 0x8000) != 0;
      if (control_flag_ && !allow_control_) return fail(ErrAEADControlChunkUnsupported);
      // The field can carry up to 65535. The check comes before the length is used to size a
      // buffer.
      if (payload_len_ > kMaxChunkPayload) {
        return fail(errors::Errorf("invalid chunk payload length %d", payload_len_));
      }
      if (control_flag_) {
        control_code_ = static_cast<uint8_t>((word >> 8) & 0x7F);
        padding_left_ = word & 0xFF;
      } else {
        control_code_ = 0;
        // For data chunks the whole word is the padding length; a value above 512 counts as no
        // padding.
        padding_left_ = word <= 512 ? word : 0;
      }
      state_ = kPadding;
    }
    if (state_ == kPadding) {
      // Padding is skipped without being stored and may span several calls: with 300 bytes due and
      // 100 in b, 200 remain for the next Feed.
      size_t drop = std::min(padding_left_, b.size());
      padding_left_ -= drop;
      b = b.subspan(drop);
      if (padding_left_ > 0) break;
      state_ = kPayload;
    }
    // kPayload
    std::span<const uint8_t> rec = Assemble(b, payload_len_ + kTagSize);
    if (rec.empty()) break;
    AEADFrame f;
    // Decrypts straight into the frame's own storage, at most 128 bytes, or into a pool buffer.
    // The pointer into small_ is used only before the frame is moved into out.
    uint8_t* dst = f.small_.data();
    if (payload_len_ > AEADFrame::kSmall) {
      f.pooled_ = bytepool::LegacyPayloadPool().Acquire(static_cast<int64_t>(payload_len_));
      dst = f.pooled_.data();
    }
    Status st = aead_->Open(nonce_.bytes(), rec, dst);
    nonce_.Increment();
    ResetAssembly();
    if (!st) return fail(st.error());
    f.small_len_ = f.pooled_.data() ? 0 : static_cast<uint32_t>(payload_len_);
    f.Control = control_flag_;
    f.ControlCode = control_code_;
    // An empty data chunk uses up its nonces but yields no frame, while an empty control chunk is
    // kept for its code. A call that completes only empty data chunks therefore ends with
    // ErrAEADNeedMoreData.
    bool keep = control_flag_ || payload_len_ > 0;
    state_ = kHeader;
    padding_left_ = payload_len_ = 0;
    control_flag_ = false;
    control_code_ = 0;
    if (keep) out->push_back(std::move(f));
  }
  if (out->size() == first) return Fail(ErrAEADNeedMoreData);
  return {};
}

}  // namespace velto::cipher
