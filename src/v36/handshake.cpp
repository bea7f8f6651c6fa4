// The hello, the accept and the client's side of the handshake.
#include <sodium.h>

#include <algorithm>

#include "v36/v36.h"
#include "v36/wire.h"

namespace velto::v36 {

namespace {

constexpr size_t kMaxUDPHandshake = 512;

// The prologue binds the handshake to this protocol and to its transport, so a TCP hello can
// never complete a UDP handshake or the reverse.
std::vector<uint8_t> Prologue(uint8_t transport) {
  // With the 14-byte identifier this makes 16 bytes. Both ends must build the same ones, or the
  // handshake fails to authenticate.
  std::vector<uint8_t> p(kProtocolID.begin(), kProtocolID.end());
  p.push_back(0);
  p.push_back(transport);
  return p;
}

bool ValidAcceptCaps(uint32_t caps) { return (caps & ~(CapEchoIPv4 | CapEchoIPv6)) == 0; }

// errors.Join of the two: both stay testable by identity.
Error Join(const Error& a, const Error& b) {
  return Error::Wrap(a.Message() + "\n" + b.Message(), {a, b});
}

}  // namespace

// Writes the fixed-size hello, big enough for one transport's fields: only TCP carries the early
// secret, at offset 54, and only UDP may state a receive budget. The result holds the credential
// in clear, so the caller has to wipe it after use.
Result<std::vector<uint8_t>> Hello::Marshal(uint8_t transport) const {
  if (UID == 0 || (transport != TransportTCP && transport != TransportUDP) ||
      (transport == TransportTCP && RecvBudget != 0)) {
    return Fail(ErrInvalidMessage);
  }
  // EchoIfRoom makes sense only on a UDP hello that asks for at least one echo capability and is
  // not a time probe.
  if (EchoIfRoom && (transport != TransportUDP || (Caps & (CapEchoIPv4 | CapEchoIPv6)) == 0 ||
                     (Caps & CapTimeProbe) != 0)) {
    return Fail(ErrInvalidMessage);
  }
  std::vector<uint8_t> b(transport == TransportTCP ? kTCPHelloLen : kUDPHelloLen, 0);
  b[0] = ProtocolVersion;
  b[1] = EchoIfRoom ? 1 : 0;
  wire::Put16(&b[2], RecvBudget);
  wire::Put64(&b[4], Timestamp);
  wire::Put32(&b[12], UID);
  wire::Put32(&b[16], Caps);
  b[20] = 1;
  b[21] = kCredentialLen;
  std::copy(Credential.begin(), Credential.end(), b.begin() + 22);
  if (transport == TransportTCP) std::copy(EarlySecret.begin(), EarlySecret.end(), b.begin() + 54);
  return b;
}

Result<Accept> ParseAccept(std::span<const uint8_t> p, uint8_t transport, uint32_t hello_caps) {
  if (transport != TransportTCP && transport != TransportUDP) return Fail(ErrInvalidMessage);
  // A TCP accept has one exact length. A UDP accept may be longer, and the bytes beyond the fields
  // read below are ignored.
  if (transport == TransportTCP ? p.size() != kTCPAcceptLen : p.size() < kUDPAcceptLen) {
    return Fail(ErrInvalidMessage);
  }
  if (p[0] != ProtocolVersion || p[1] != 0) return Fail(ErrInvalidMessage);
  Accept a;
  a.RecvBudget = wire::Get16(&p[2]);
  a.Caps = wire::Get32(&p[4]);
  if (a.Caps != 0 && (transport == TransportTCP || !ValidAcceptCaps(a.Caps))) {
    return Fail(ErrInvalidMessage);
  }
  // The server may grant less than was asked but nothing more: if the hello asked for IPv4 echo
  // alone, an accept that adds IPv6 leaves a bit here and is refused.
  if ((a.Caps & ~hello_caps) != 0) return Fail(ErrInvalidMessage);
  if (transport == TransportTCP) {
    if (a.RecvBudget != 0) return Fail(ErrInvalidMessage);
    std::copy_n(&p[8], 32, a.TrafficSecret.begin());
    return a;
  }
  a.Association = wire::Get32(&p[8]);
  if (a.Association == 0) return Fail(ErrInvalidMessage);
  a.FlowIdle = wire::Get16(&p[12]);
  a.AssociationIdle = wire::Get16(&p[14]);
  std::copy_n(&p[16], 32, a.TrafficSecret.begin());
  return a;
}

Result<Handshake::Started> Handshake::StartClient(uint8_t transport, std::span<const uint8_t> extra,
                                                  const RandomSource& random,
                                                  const Key& server_public_key,
                                                  const Hello& hello) {
  auto marshalled = hello.Marshal(transport);
  if (!marshalled) return Fail(marshalled.error());
  std::vector<uint8_t> payload = std::move(*marshalled);
  if (transport == TransportTCP && !extra.empty()) return Fail(ErrInvalidMessage);
  if (transport == TransportUDP) {
    // The hello and the extra bytes may come to 448 bytes together, since 448 + 64 = 512.
    if (payload.size() + extra.size() + 64 > kMaxUDPHandshake) return Fail(ErrInvalidMessage);
    payload.insert(payload.end(), extra.begin(), extra.end());
  }

  noise::HandshakeConfig config{.initiator = true, .prologue = Prologue(transport)};
  config.remote_static = server_public_key;
  config.random = random;
  auto state = noise::HandshakeState::New(std::move(config));
  if (!state) return Fail(state.error());
  Started out{Handshake(), {}};
  Status written = state->WriteMessage(payload, out.message1);
  Wipe(payload);
  if (!written) return Fail(written.error());

  Handshake& hs = out.handshake;
  hs.state_.emplace(std::move(*state));
  hs.server_public_key_ = server_public_key;
  hs.transport_ = transport;
  hs.hello_ = hello;
  // The public key is copied before masking encrypts these 32 bytes in place, because EarlyKey
  // needs the unmasked value.
  std::copy_n(out.message1.begin(), 32, hs.ephemeral_public_.begin());
  // ReadMessage2 adds 16 to the reply's size before comparing, so a UDP reply can be no longer
  // than message 1. With a 200-byte message and a budget of 1200 the limit is 216, which admits
  // 200 bytes. On TCP the budget is 0 and this limit isn't consulted.
  hs.max_reply_ = std::min<size_t>(hello.RecvBudget, out.message1.size() + 16);
  // Masking has to come last: its nonce is taken from the ciphertext right after the first 32
  // bytes, so that part must already be final.
  if (Status masked = MaskEphemeral(out.message1, transport, DirectionC2S, server_public_key);
      !masked) {
    hs.Destroy();
    return Fail(masked.error());
  }
  return out;
}

Result<Handshake::Message2> Handshake::ReadMessage2(std::span<const uint8_t> message) {
  if (!state_ || !client_ || message.size() < 48) return Fail(ErrInvalidMessage);
  if (transport_ == TransportTCP && message.size() != kTCPMessage2Len) {
    return Fail(ErrInvalidMessage);
  }
  if (transport_ == TransportUDP && message.size() + 16 > max_reply_) {
    return Fail(ErrInvalidMessage);
  }
  // Unmasking changes the bytes in place, so it works on a copy and leaves the caller's message as
  // it was.
  std::vector<uint8_t> copy(message.begin(), message.end());
  if (Status s = MaskEphemeral(copy, transport_, DirectionS2C, server_public_key_); !s) {
    return Fail(s.error());
  }
  Message2 out;
  Status read = state_->ReadMessage(copy, out.payload);
  if (!read) {
    // The Noise state rolled back, but a reply with a key that zeroes the Diffie-Hellman result
    // can only come from an attacker: the attempt is given up rather than left waiting.
    if (errors::Is(read.error(), noise::ErrDHFailed)) {
      Destroy();
      return Fail(Join(ErrAuthFailed, ErrReplaceHandshake));
    }
    // The state is kept here, so after a reply that doesn't authenticate the caller can still try
    // another one.
    return Fail(ErrAuthFailed);
  }
  out.handshake_hash = state_->HandshakeHash();
  auto ciphers = state_->Split();
  if (ciphers) out.responder_to_initiator = ciphers->receive.KeyBytes();
  return out;
}

Result<AcceptResult> Handshake::ReadAccept(std::span<const uint8_t> message) {
  auto m = ReadMessage2(message);
  if (!m) return Fail(m.error());
  Wipe(m->responder_to_initiator);
  const bool echo_if_room = hello_.EchoIfRoom;
  auto accept = ParseAccept(m->payload, transport_, hello_.Caps);
  Wipe(m->payload);
  // From here the handshake is over even if the accept turns out malformed. Only a failure inside
  // ReadMessage2 can leave it open for a further reply.
  Destroy();
  if (!accept) return Fail(accept.error());
  // A hello with EchoIfRoom set needs at least one echo capability granted; an accept without any
  // counts as invalid.
  if (echo_if_room && accept->Caps == 0) return Fail(ErrInvalidMessage);
  return AcceptResult{*accept, m->handshake_hash};
}

Handshake::Handshake(Handshake&& other) noexcept { *this = std::move(other); }

Handshake& Handshake::operator=(Handshake&& other) noexcept {
  if (this == &other) return *this;
  Destroy();
  state_ = std::move(other.state_);
  server_public_key_ = other.server_public_key_;
  transport_ = other.transport_;
  client_ = other.client_;
  hello_ = other.hello_;
  ephemeral_public_ = other.ephemeral_public_;
  max_reply_ = other.max_reply_;
  // Moving from an optional leaves it engaged, so this call is what empties the source and wipes
  // its early secret. Afterwards ReadMessage2 refuses on the moved-from object.
  other.Destroy();
  return *this;
}

// Must be called before Destroy, and so before ReadAccept completes, because the early secret is
// zero afterwards. The ephemeral key as context ties the result to this one hello.
Key Handshake::EarlyKey() const {
  return Derive(hello_.EarlySecret, ephemeral_public_, kLabelEarly);
}

void Handshake::Destroy() {
  if (state_) state_->WipeLocalEphemeral();
  state_.reset();
  Wipe(hello_.EarlySecret);
}

}  // namespace velto::v36
