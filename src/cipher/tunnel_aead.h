// The legacy stream codec of the client: preface, data and control chunks, and the one-time
// switch to keys derived from the server's ephemeral public key.
//
// Threads: the transmit half (Encrypt, EncryptControl, SwitchClientTXToEphemeral) and the receive
// half (DecryptFrames, TakeClientEphemeralACKPayload, BufferedCiphertextLen) share no state, so
// the two directions of a stream may use them at the same time; each half must be used by one
// thread at a time. The switch reads what decryption left for it: the stream calls it after the
// DecryptFrames that found the server's ephemeral key, on the same task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "bytepool/bytepool.h"
#include "cipher/aead.h"
#include "cipher/chunk.h"

namespace velto::cipher {

class ClientTunnelAEAD {
 public:
  // Keys are 32 bytes each; the session keys come from the static server key.
  static Result<std::unique_ptr<ClientTunnelAEAD>> New(std::string_view method,
                                                       std::span<const uint8_t> client_public,
                                                       std::span<const uint8_t> client_secret,
                                                       std::span<const uint8_t> server_public);

  void SetControlChunkEnabled(bool enabled);
  // Arms the ephemeral switch: the server's preface then starts with its ephemeral public key.
  // Must be called before the first received bytes are decrypted.
  void EnablePeerEphemeralOnce() { expect_peer_ephemeral_once_ = true; }

  // The preface (first output only) and the data chunks of plaintext, in one buffer that the
  // caller owns (it returns to the codec's pool when dropped). Empty plaintext gives no bytes.
  Result<bytepool::Buffer> Encrypt(std::span<const uint8_t> plaintext);
  // The preface (if nothing was sent yet) and one control chunk.
  Result<bytepool::Buffer> EncryptControl(uint8_t code, std::span<const uint8_t> payload);

  // Appends the frames that ciphertext completes to *frames; ErrAEADNeedMoreData when none.
  // Reuse one frames vector across calls and nothing is allocated for whole records.
  Status DecryptFrames(std::span<const uint8_t> ciphertext, std::vector<AEADFrame>* frames);
  Result<std::vector<AEADFrame>> DecryptFrames(std::span<const uint8_t> ciphertext);

  // The salt to acknowledge to the server after its ephemeral key arrived; empty when none.
  std::vector<uint8_t> TakeClientEphemeralACKPayload();
  // Moves the transmit side to the ephemeral key and salt; true once.
  bool SwitchClientTXToEphemeral();

  size_t BufferedCiphertextLen() const;
  const MethodSpec& spec() const { return spec_; }

  // Padding lengths, codes and bytes: a ChaCha20 keystream under a key drawn once from the
  // system's random source. One system draw costs more than sealing a full chunk, and padding
  // needs unpredictability, not a fresh draw per chunk; keys and salts still come from the
  // system source directly.
  class PadRandom {
   public:
    ~PadRandom();
    Status Fill(std::span<uint8_t> out);

   private:
    uint8_t key_[32] = {};
    uint64_t counter_ = 0;
    bool seeded_ = false;
  };

 private:
  ClientTunnelAEAD() = default;
  // The transmit side on first output; the preface it must be preceded by (empty afterwards).
  Status InitTX(uint8_t* preface, size_t* preface_len);
  size_t PrefaceDue() const { return tx_ ? 0 : 32 + static_cast<size_t>(spec_.KeySize); }
  Status WriteDataChunks(std::span<const uint8_t> p, uint8_t* out, size_t* written);

  MethodSpec spec_;
  std::vector<uint8_t> client_public_, server_public_;
  // The secret and the session keys are wiped with the codec.
  SecretBytes client_secret_;
  bool control_enabled_ = false;
  SecretBytes tx_key_, rx_key_;
  bool expect_peer_ephemeral_once_ = false;
  SecretBytes pending_tx_key_;
  std::vector<uint8_t> pending_tx_salt_, pending_ack_payload_;
  std::vector<uint8_t> rx_preface_;
  std::unique_ptr<ChunkOpener> rx_;
  std::unique_ptr<ChunkSealer> tx_;
  // Set by the first failed seal: the stream's nonces and preface are no longer in step with
  // what the peer has seen, so every later encryption fails too.
  Error tx_err_;
  PadRandom pad_random_;
};

}  // namespace velto::cipher
