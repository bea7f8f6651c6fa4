// The legacy client codec from the first received byte: the server's preface (its ephemeral
// public key when the switch is armed, then the salt) and the chunks after it, fed in
// input-chosen splits. The key and salt and the chunks are built from the input (genuine ones
// sealed under the keys the client will derive, then raw input bytes), so the preface logic, the
// ephemeral key switch and the opener behind them all see real traffic and forgeries.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cipher/chunk.h"
#include "cipher/kx.h"
#include "cipher/tunnel_aead.h"

using namespace velto;
using namespace velto::cipher;

namespace {

std::vector<uint8_t> PublicOf(const std::vector<uint8_t>& secret) {
  std::vector<uint8_t> pub(32);
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  static const std::vector<uint8_t> client_secret(32, 0x42), server_secret(32, 0x24);
  static const std::vector<uint8_t> client_public = PublicOf(client_secret);
  static const std::vector<uint8_t> server_public = PublicOf(server_secret);
  size_t pos = 0;
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };

  const uint8_t flags = byte();
  const char* method = (flags & 1) ? "aes-256-gcm" : "chacha20-ietf-poly1305";
  const bool ephemeral = flags & 2;
  auto codec = ClientTunnelAEAD::New(method, client_public, client_secret, server_public);
  if (!codec) std::abort();
  (*codec)->SetControlChunkEnabled(flags & 4);
  if (ephemeral) (*codec)->EnablePeerEphemeralOnce();
  const MethodSpec& spec = (*codec)->spec();

  // The preface: an ephemeral public key (from an input-chosen secret) and the salt.
  std::vector<uint8_t> wire;
  std::vector<uint8_t> peer_public = server_public;
  if (ephemeral) {
    std::vector<uint8_t> eph_secret(32, byte());
    eph_secret[0] = byte();
    peer_public = PublicOf(eph_secret);
    if (flags & 8) peer_public.assign(32, byte());  // a key of the input's own choosing
    wire.insert(wire.end(), peer_public.begin(), peer_public.end());
  }
  std::vector<uint8_t> salt(static_cast<size_t>(spec.KeySize), byte());
  wire.insert(wire.end(), salt.begin(), salt.end());

  // Genuine chunks under the key the client derives from that preface.
  Result<SessionKeys> keys = DeriveClientSessionKeys(client_public, client_secret, peer_public);
  const int chunks = byte() % 4;
  if (keys) {
    auto sealer = ChunkSealer::Make(spec, keys->rx, salt);
    if (!sealer) std::abort();
    for (int i = 0; i < chunks; ++i) {
      const bool control = byte() & 1;
      const uint16_t len = static_cast<uint16_t>(byte() << 4 | byte() % 16);
      const uint16_t word =
          control ? static_cast<uint16_t>(0x8000 | (byte() & 0x7F) << 8) : uint16_t{0};
      uint8_t h[4] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      const size_t at = wire.size();
      wire.resize(at + 20 + len + 16);
      (void)(*sealer)->SealRecord(h, &wire[at]);
      std::vector<uint8_t> payload(len, 0x5A);
      (void)(*sealer)->SealRecord(payload, &wire[at + 20]);
    }
  }
  const uint8_t step = byte();
  wire.insert(wire.end(), data + pos, data + size);

  std::vector<AEADFrame> frames;
  const size_t n = step == 0 ? wire.size() : step;
  for (size_t i = 0; i < wire.size(); i += n) {
    frames.clear();
    Status st =
        (*codec)->DecryptFrames(std::span(wire).subspan(i, std::min(n, wire.size() - i)), &frames);
    for (const AEADFrame& f : frames) {
      if (f.Payload().size() > kMaxChunkPayload) std::abort();
    }
    if (!st && !errors::Is(st.error(), ErrAEADNeedMoreData)) break;
  }
  // The switch happens once, and only when the preface carried an ephemeral key.
  std::vector<uint8_t> ack = (*codec)->TakeClientEphemeralACKPayload();
  if (!ephemeral && !ack.empty()) std::abort();
  if (!(*codec)->TakeClientEphemeralACKPayload().empty()) std::abort();
  const bool switched = (*codec)->SwitchClientTXToEphemeral();
  if (switched && !ephemeral) std::abort();
  if ((*codec)->SwitchClientTXToEphemeral()) std::abort();
  const std::vector<uint8_t> hello = {1, 2, 3};
  (void)(*codec)->Encrypt(hello);
  return 0;
}
