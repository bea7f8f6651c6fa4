/*
 * Turns a byte stream into sealed records and back, with separate state for each direction. The
 * first output creates the sealer and puts the client's public key and a salt in front; later
 * outputs carry chunks alone. On the receive side DecryptFrames first collects the server's
 * preface, however it is split, then builds the opener and feeds it the rest. If the ephemeral
 * switch is armed, that preface also yields new keys: receiving uses them at once, while sending
 * keeps the old key until SwitchClientTXToEphemeral is called.
 */
#include "cipher/tunnel_aead.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"
#include "cipher/kx.h"

namespace velto::cipher {

namespace {

// Randomness for the chunk headers and padding of one Encrypt. It comes from the codec's padding
// generator (PadRandom), drawn in as few blocks as the plaintext allows.
class RandomStream {
 public:
  // `expected` is a guess at the total demand that sizes the refills; a wrong guess costs extra or
  // unused bytes, not correctness.
  RandomStream(size_t expected, ClientTunnelAEAD::PadRandom* src) : want_(expected), src_(src) {}
  Status Take(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        // Asks for what is still expected, at least n, capped by the buffer. For a 100-byte
        // plaintext 34 bytes are expected: the first Take(2) fetches all 34, and the other 32
        // cover the longest padding without a second Fill.
        len_ = std::min(sizeof buf_, std::max<size_t>(want_, n));
        pos_ = 0;
        if (Status st = src_->Fill({buf_, len_}); !st) return st;
      }
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      pos_ += k;
      n -= k;
      want_ = want_ > k ? want_ - k : 0;
      out += k;
    }
    return {};
  }
  // Both ends are inclusive. With lo = 1 and hi = 32, the bytes 01 05 give 261, 261 % 32 = 5, and
  // so 6.
  Result<uint16_t> Range(uint16_t lo, uint16_t hi) {
    uint8_t r[2];
    if (Status st = Take(r, 2); !st) return Fail(st.error());
    uint16_t v = static_cast<uint16_t>(r[0] << 8 | r[1]);
    return static_cast<uint16_t>(lo + v % (hi - lo + 1));
  }

 private:
  uint8_t buf_[256];
  size_t len_ = 0, pos_ = 0, want_;
  ClientTunnelAEAD::PadRandom* src_;
};

// Rounds up: no bytes need no chunk, and one byte over a full payload needs two.
size_t Chunks(size_t len) { return (len + kMaxChunkPayload - 1) / kMaxChunkPayload; }

}  // namespace

Result<std::unique_ptr<ClientTunnelAEAD>> ClientTunnelAEAD::New(std::string_view method,
                                                                std::span<const uint8_t> cpk,
                                                                std::span<const uint8_t> csk,
                                                                std::span<const uint8_t> spk) {
  Result<MethodSpec> spec = ResolveMethod(method);
  if (!spec) return Fail(spec.error());
  if (cpk.size() != 32)
    return Fail(errors::Errorf("invalid client public key length %d", cpk.size()));
  if (csk.size() != 32)
    return Fail(errors::Errorf("invalid client secret key length %d", csk.size()));
  if (spk.size() != 32)
    return Fail(errors::Errorf("invalid server public key length %d", spk.size()));
  Result<SessionKeys> keys = DeriveClientSessionKeys(cpk, csk, spk);
  if (!keys) return Fail(keys.error());
  std::unique_ptr<ClientTunnelAEAD> c(new ClientTunnelAEAD());
  c->spec_ = std::move(*spec);
  c->client_public_.assign(cpk.begin(), cpk.end());
  c->client_secret_.assign(csk.begin(), csk.end());
  c->server_public_.assign(spk.begin(), spk.end());
  c->rx_key_ = std::move(keys->rx);
  c->tx_key_ = std::move(keys->tx);
  return c;
}

// Works before or after the opener exists: the flag is kept for the opener's creation and passed
// on if it is already there. It governs receiving alone; EncryptControl does not look at it.
void ClientTunnelAEAD::SetControlChunkEnabled(bool enabled) {
  control_enabled_ = enabled;
  if (rx_) rx_->set_allow_control(enabled);
}

// Does nothing once tx_ is set, so the preface goes out once. `preface` needs room for 32 +
// KeySize bytes, the public key and then the salt. If the salt or the sealer fails, tx_ stays null
// and a later call starts over with a new salt.
Status ClientTunnelAEAD::InitTX(uint8_t* preface, size_t* preface_len) {
  *preface_len = 0;
  if (tx_) return {};
  std::vector<uint8_t> salt(static_cast<size_t>(spec_.KeySize));
  if (Status st = RandomBytes(salt); !st) return st;
  Result<std::unique_ptr<ChunkSealer>> s = ChunkSealer::Make(spec_, tx_key_, salt);
  if (!s) return Fail(s.error());
  tx_ = std::move(*s);
  std::memcpy(preface, client_public_.data(), 32);
  std::memcpy(preface + 32, salt.data(), salt.size());
  *preface_len = 32 + salt.size();
  return {};
}

// Needs tx_ set and `out` sized as Encrypt does. Each chunk is a sealed 4-byte header, clear
// padding, and the sealed payload.
Status ClientTunnelAEAD::WriteDataChunks(std::span<const uint8_t> p, uint8_t* out,
                                         size_t* written) {
  // Only the last piece can be shorter than 512 bytes, so at most 32 padding bytes are drawn.
  RandomStream rnd(2 * Chunks(p.size()) + 32, &pad_random_);
  uint8_t* w = out;
  while (!p.empty()) {
    size_t l = std::min(p.size(), kMaxChunkPayload);
    // The code doubles as the padding length for payloads under 512 bytes (1 to 32); larger ones
    // get a code above 512 and no padding. Neither range reaches bit 15, which EncryptControl sets
    // to mark its headers.
    Result<uint16_t> code = l < 512 ? rnd.Range(1, 32) : rnd.Range(513, 32767);
    if (!code) return Fail(errors::Errorf("generate AEAD chunk padding: %w", code.error()));
    size_t pad = l < 512 ? *code : 0;
    w[0] = static_cast<uint8_t>(*code >> 8);
    w[1] = static_cast<uint8_t>(*code);
    w[2] = static_cast<uint8_t>(l >> 8);
    w[3] = static_cast<uint8_t>(l);
    // The header is sealed over itself, so the four clear bytes are replaced and the tag lands
    // behind them.
    if (Status st = tx_->SealRecord({w, 4}, w); !st) return st;
    w += kHeaderRecord;
    if (pad > 0) {
      if (Status st = rnd.Take(w, pad); !st) {
        return Fail(errors::Errorf("generate AEAD chunk padding: %w", st.error()));
      }
      w += pad;
    }
    if (Status st = tx_->SealRecord(p.first(l), w); !st) return st;
    w += l + kTagSize;
    p = p.subspan(l);
  }
  *written = static_cast<size_t>(w - out);
  return {};
}

Result<bytepool::Buffer> ClientTunnelAEAD::Encrypt(std::span<const uint8_t> p) {
  // Tested before the empty case, so a broken codec reports its error even for empty input. Empty
  // input returns before InitTX and leaves the preface still due.
  if (tx_err_) return Fail(tx_err_);
  if (p.empty()) return bytepool::Buffer();
  // 68 is the most a chunk can add: a 4-byte header and its 16-byte tag, 32 bytes of padding and
  // the payload's 16-byte tag. PrefaceDue must be read before InitTX, which sets tx_ and makes it
  // 0.
  size_t cap = PrefaceDue() + p.size() + 68 * Chunks(p.size());
  bytepool::Buffer out = bytepool::LegacyLargePool().Acquire(static_cast<int64_t>(cap));
  size_t pre = 0, body = 0;
  if (Status st = InitTX(out.data(), &pre); !st) return Fail(st.error());
  if (Status st = WriteDataChunks(p, out.data() + pre, &body); !st) {
    // Latched because tx_ may have moved on, or the preface been dropped with this buffer. An
    // InitTX failure is not latched, since nothing was sealed by then.
    tx_err_ = st.error();
    return Fail(st.error());
  }
  // Cuts the worst-case size to what was written. With KeySize 32, a first output of 100 bytes
  // with 6 of padding reserves 64 + 100 + 68 = 232 and keeps 206.
  out.resize(pre + body);
  return out;
}

Result<bytepool::Buffer> ClientTunnelAEAD::EncryptControl(uint8_t code,
                                                          std::span<const uint8_t> payload) {
  if (payload.size() > kMaxChunkPayload) {
    return Fail(errors::Errorf("invalid control payload length %d", payload.size()));
  }
  if (tx_err_) return Fail(tx_err_);
  size_t cap = PrefaceDue() + payload.size() + 2 * kTagSize + 4;
  bytepool::Buffer out = bytepool::LegacyLargePool().Acquire(static_cast<int64_t>(cap));
  size_t pre = 0;
  if (Status st = InitTX(out.data(), &pre); !st) return Fail(st.error());
  uint8_t* w = out.data() + pre;
  // Bit 15 marks a control chunk and the seven bits below it hold the code: code 3 gives 0x8300. A
  // code's own top bit is dropped.
  uint16_t word = static_cast<uint16_t>(0x8000 | (code & 0x7F) << 8);
  w[0] = static_cast<uint8_t>(word >> 8);
  w[1] = static_cast<uint8_t>(word);
  w[2] = static_cast<uint8_t>(payload.size() >> 8);
  w[3] = static_cast<uint8_t>(payload.size());
  Status st = tx_->SealRecord({w, 4}, w);
  // An empty payload is still sealed, so a control chunk always has two records.
  if (st) st = tx_->SealRecord(payload, w + kHeaderRecord);
  if (!st) {
    tx_err_ = st.error();
    return Fail(st.error());
  }
  out.resize(pre + kHeaderRecord + payload.size() + kTagSize);
  return out;
}

Status ClientTunnelAEAD::DecryptFrames(std::span<const uint8_t> c, std::vector<AEADFrame>* frames) {
  if (c.empty()) return {};
  if (!rx_) {
    // With KeySize 32 and the switch armed, 64 bytes are needed. If 40 arrive first they are kept
    // and more are asked for; of a following 100, 24 complete the preface and 76 go to the opener.
    size_t need = static_cast<size_t>(spec_.KeySize) + (expect_peer_ephemeral_once_ ? 32 : 0);
    size_t take = std::min(need - rx_preface_.size(), c.size());
    rx_preface_.insert(rx_preface_.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(take));
    c = c.subspan(take);
    if (rx_preface_.size() < need) return Fail(ErrAEADNeedMoreData);
    std::span<const uint8_t> salt(rx_preface_);
    if (expect_peer_ephemeral_once_) {
      Result<SessionKeys> k =
          DeriveClientSessionKeys(client_public_, client_secret_, salt.first(32));
      if (!k) return Fail(k.error());
      std::vector<uint8_t> new_salt(static_cast<size_t>(spec_.KeySize));
      // Drawn before any member changes, so a failure here leaves the old keys and the armed flag
      // as they were.
      if (Status st = RandomBytes(new_salt); !st) return st;
      rx_key_ = std::move(k->rx);
      pending_tx_key_ = std::move(k->tx);
      // The same salt is kept twice, for the acknowledgement and for the new sealer; the copy must
      // come before the move.
      pending_ack_payload_ = new_salt;
      pending_tx_salt_ = std::move(new_salt);
      expect_peer_ephemeral_once_ = false;
      salt = salt.subspan(32);
    }
    Result<std::unique_ptr<ChunkOpener>> o =
        ChunkOpener::Make(spec_, rx_key_, salt, control_enabled_);
    if (!o) return Fail(o.error());
    rx_ = std::move(*o);
    // `salt` points into rx_preface_, so this has to wait until the opener has been made.
    rx_preface_.clear();
    rx_preface_.shrink_to_fit();
    if (c.empty()) return Fail(ErrAEADNeedMoreData);
  }
  return rx_->Feed(c, frames);
}

Result<std::vector<AEADFrame>> ClientTunnelAEAD::DecryptFrames(std::span<const uint8_t> c) {
  std::vector<AEADFrame> frames;
  if (Status st = DecryptFrames(c, &frames); !st) return Fail(st.error());
  return frames;
}

std::vector<uint8_t> ClientTunnelAEAD::TakeClientEphemeralACKPayload() {
  return std::exchange(pending_ack_payload_, {});
}

// Whatever is sealed after this uses the new key and gets no preface. The new salt leaves the
// codec only through TakeClientEphemeralACKPayload.
bool ClientTunnelAEAD::SwitchClientTXToEphemeral() {
  if (pending_tx_key_.empty() || pending_tx_salt_.empty()) return false;
  Result<std::unique_ptr<ChunkSealer>> s =
      ChunkSealer::Make(spec_, pending_tx_key_, pending_tx_salt_);
  if (!s) return false;
  tx_ = std::move(*s);
  tx_key_ = std::move(pending_tx_key_);
  // Emptying both makes a second call return false; a failed Make returns earlier and keeps them.
  pending_tx_key_.clear();
  pending_tx_salt_.clear();
  return true;
}

Status ClientTunnelAEAD::PadRandom::Fill(std::span<uint8_t> out) {
  if (!seeded_) {
    if (Status st = RandomBytes(key_); !st) return st;
    seeded_ = true;
  }
  uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  // The counter gives each Fill its own nonce, so no stretch of keystream is handed out twice
  // under the one key.
  std::memcpy(nonce, &counter_, sizeof counter_);
  ++counter_;
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce, key_);
  return {};
}

ClientTunnelAEAD::PadRandom::~PadRandom() { sodium_memzero(key_, sizeof key_); }

// Preface bytes still being collected are not counted; the result is 0 until the opener exists.
size_t ClientTunnelAEAD::BufferedCiphertextLen() const { return rx_ ? rx_->Buffered() : 0; }

}  // namespace velto::cipher
