// The records of the fake-IP lease cache and their envelope: every stored value is {"payload":
// <record as compact JSON>, "sha256": <hex digest of exactly those payload bytes>}, at most 4096
// bytes, so that a torn or edited value is refused rather than believed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "engine/interfaces/fakeip_owner.h"

namespace velto::split {

inline const Error ErrInvalidFakeIPCache = Error::Sentinel("invalid fake-IP cache");
inline const Error ErrUnsupportedFakeIPCacheVersion =
    Error::Sentinel("unsupported fake-IP cache version");
inline const Error ErrFakeIPPersistenceUnavailable =
    Error::Sentinel("fake-IP identity persistence unavailable");

inline constexpr size_t kFakeIPCacheMaxValue = 4096;

struct fakeIPCacheAccount {
  std::string device, id, number;
  bool anonymous = false;
  static constexpr auto kFields =
      std::tuple{json::Field{"device", &fakeIPCacheAccount::device, json::Always},
                 json::Field{"id", &fakeIPCacheAccount::id, json::OmitEmpty},
                 json::Field{"number", &fakeIPCacheAccount::number, json::OmitEmpty},
                 json::Field{"anonymous", &fakeIPCacheAccount::anonymous, json::OmitEmpty}};

  static fakeIPCacheAccount From(const fakeip::FakeIPAccountScope& s) {
    return {.device = s.Device, .id = s.ID, .number = s.Number, .anonymous = s.Anonymous};
  }
  // Whether leases written for this (stored) account belong to the current one.
  bool Matches(const fakeip::FakeIPAccountScope& cur) const;
  friend bool operator==(const fakeIPCacheAccount&, const fakeIPCacheAccount&) = default;
};

struct fakeIPCacheMarker {
  int64_t version = 0;
  std::string nonce;
  Time written_at;
  Time recovery_until;
  static constexpr auto kFields =
      std::tuple{json::Field{"version", &fakeIPCacheMarker::version, json::Always},
                 json::Field{"nonce", &fakeIPCacheMarker::nonce, json::Always},
                 json::Field{"written_at", &fakeIPCacheMarker::written_at, json::Always},
                 json::Field{"recovery_until", &fakeIPCacheMarker::recovery_until, json::OmitZero}};
  friend bool operator==(const fakeIPCacheMarker&, const fakeIPCacheMarker&) = default;
};

struct fakeIPCacheMeta {
  int64_t lease_count = 0;
  int64_t version = 0;
  std::string nonce;
  Time written_at;
  Time recovery_until;
  std::string V4, V6, NextV4, NextV6;
  uint64_t scope = 0;
  fakeIPCacheAccount account;
  static constexpr auto kFields =
      std::tuple{json::Field{"lease_count", &fakeIPCacheMeta::lease_count, json::Always},
                 json::Field{"version", &fakeIPCacheMeta::version, json::Always},
                 json::Field{"nonce", &fakeIPCacheMeta::nonce, json::Always},
                 json::Field{"written_at", &fakeIPCacheMeta::written_at, json::Always},
                 json::Field{"recovery_until", &fakeIPCacheMeta::recovery_until, json::OmitZero},
                 json::Field{"V4", &fakeIPCacheMeta::V4, json::Always},
                 json::Field{"V6", &fakeIPCacheMeta::V6, json::Always},
                 json::Field{"NextV4", &fakeIPCacheMeta::NextV4, json::Always},
                 json::Field{"NextV6", &fakeIPCacheMeta::NextV6, json::Always},
                 json::Field{"scope", &fakeIPCacheMeta::scope, json::Always},
                 json::Field{"account", &fakeIPCacheMeta::account, json::Always}};
  friend bool operator==(const fakeIPCacheMeta&, const fakeIPCacheMeta&) = default;
};

struct fakeIPCacheQuestion {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  static constexpr auto kFields =
      std::tuple{json::Field{"Name", &fakeIPCacheQuestion::Name, json::Always},
                 json::Field{"Type", &fakeIPCacheQuestion::Type, json::Always},
                 json::Field{"Class", &fakeIPCacheQuestion::Class, json::Always}};
  friend bool operator==(const fakeIPCacheQuestion&, const fakeIPCacheQuestion&) = default;
};

struct fakeIPCacheLease {
  std::string fake, anchor;
  fakeIPCacheQuestion question;
  std::string domain;
  uint64_t scope = 0;
  Time expires_at;
  static constexpr auto kFields =
      std::tuple{json::Field{"fake", &fakeIPCacheLease::fake, json::Always},
                 json::Field{"anchor", &fakeIPCacheLease::anchor, json::Always},
                 json::Field{"question", &fakeIPCacheLease::question, json::Always},
                 json::Field{"domain", &fakeIPCacheLease::domain, json::Always},
                 json::Field{"scope", &fakeIPCacheLease::scope, json::Always},
                 json::Field{"expires_at", &fakeIPCacheLease::expires_at, json::Always}};
  friend bool operator==(const fakeIPCacheLease&, const fakeIPCacheLease&) = default;
};

// The envelope of payload (compact JSON text): no size bound when writing.
std::string fakeIPCacheSeal(std::string_view payload);
// The payload bytes of a stored envelope, exactly as they stand in it, after the size, form and
// digest checks; ErrInvalidFakeIPCache otherwise.
Result<std::string_view> fakeIPCacheOpen(std::string_view stored);

template <typename T>
std::string fakeIPCacheEncode(const T& rec) {
  return fakeIPCacheSeal(json::Marshal(rec));
}

template <typename T>
Status fakeIPCacheDecode(std::string_view stored, T& out) {
  Result<std::string_view> payload = fakeIPCacheOpen(stored);
  if (!payload) return Fail(payload.error());
  T rec;
  if (!json::Unmarshal(*payload, rec)) return Fail(ErrInvalidFakeIPCache);
  out = std::move(rec);
  return {};
}

}  // namespace velto::split
