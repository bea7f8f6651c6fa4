/*
 * Computes and checks the two keyed tags that end a handshake message, and passes cookies between
 * the two ends. The checker derives each sender's cookie from one rotating secret, so it stores
 * nothing per sender. CreateReply binds the sealed cookie to the MAC1 of the message it answers;
 * ConsumeReply opens it with the MAC1 that AddMacs last stored, and later AddMacs calls use it for
 * MAC2.
 */
#include "engine/wireguard/cookie.h"

#include <string_view>

namespace velto::wireguard {
namespace {

std::span<const uint8_t> Label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kLabelMAC1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// MAC1 and MAC2, 16 bytes each: in a 148-byte initiation they start at offsets 116 and 132.
constexpr size_t kMacsSize = 32;

}  // namespace

void CookieChecker::Init(const Key32& public_key) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({Label(kLabelMAC1), public_key});
  encryption_key_ = Blake2s({Label(kLabelCookie), public_key});
  ready_ = true;
  // Forces a new secret on the next reply, so cookies given out before a key change stop passing
  // CheckMAC2.
  secret_valid_ = false;
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  if (msg.size() < kMacsSize) return false;
  std::lock_guard lock(mu_);
  if (!ready_) return false;
  const size_t smac1 = msg.size() - kMacsSize;
  const Mac16 want = Mac128(mac1_key_, msg.first(smac1));
  return ConstantTimeEqual(want, msg.subspan(smac1, 16));
}

Mac16 CookieChecker::CookieFor(std::span<const uint8_t> src) {
  if (!secret_valid_ || clock_.Monotonic() - secret_set_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = clock_.Monotonic();
    secret_valid_ = true;
  }
  return Mac128(secret_, src);
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < kMacsSize) return false;
  std::lock_guard lock(mu_);
  // A cookie handed out under a secret that has since expired is no longer accepted.
  if (!ready_ || !secret_valid_ || clock_.Monotonic() - secret_set_ > kCookieRefreshTime) {
    return false;
  }
  const Mac16 cookie = Mac128(secret_, src);
  const size_t smac2 = msg.size() - 16;
  // MAC2 also covers MAC1, which is why AddMacs writes MAC1 into the message before computing it.
  const Mac16 want = Mac128(cookie, msg.first(smac2));
  return ConstantTimeEqual(want, msg.subspan(smac2, 16));
}

// `msg` must hold at least 32 bytes, or the MAC1 offset wraps around; a message that passed
// CheckMAC1 does.
MessageCookieReply CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                              std::span<const uint8_t> src) {
  std::lock_guard lock(mu_);
  const Mac16 cookie = CookieFor(src);
  MessageCookieReply reply;
  reply.receiver = receiver;
  RandomBytes(reply.nonce);
  const size_t smac1 = msg.size() - kMacsSize;
  XSeal(encryption_key_, reply.nonce, msg.subspan(smac1, 16), cookie,
        reply.encrypted_cookie.data());
  return reply;
}

void CookieGenerator::Init(const Key32& peer_public_key) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({Label(kLabelMAC1), peer_public_key});
  encryption_key_ = Blake2s({Label(kLabelCookie), peer_public_key});
  has_last_mac1_ = false;
  has_cookie_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  const size_t smac1 = msg.size() - kMacsSize;
  const size_t smac2 = msg.size() - 16;
  std::lock_guard lock(mu_);
  last_mac1_ = Mac128(mac1_key_, msg.first(smac1));
  std::copy(last_mac1_.begin(), last_mac1_.end(), msg.begin() + smac1);
  has_last_mac1_ = true;
  // Stays all zero when no cookie is held or the held one is older than 120 seconds.
  Mac16 mac2{};
  if (has_cookie_ && clock_.Monotonic() - cookie_set_ <= kCookieRefreshTime) {
    mac2 = Mac128(cookie_, msg.first(smac2));
  }
  std::copy(mac2.begin(), mac2.end(), msg.begin() + smac2);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::lock_guard lock(mu_);
  if (!has_last_mac1_) return false;
  Mac16 cookie;
  if (!XOpen(encryption_key_, reply.nonce, last_mac1_, reply.encrypted_cookie, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = clock_.Monotonic();
  has_cookie_ = true;
  // One reply per sent message: a second is refused until AddMacs stores a new MAC1.
  has_last_mac1_ = false;
  return true;
}

}  // namespace velto::wireguard
