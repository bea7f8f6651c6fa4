// The test backend's installer bodies, made here the same way (header-only): piece j of 64 KiB is
// SHAKE-256(seed + j as 8 bytes big-endian) cut to 65,536 bytes, the last piece shorter. For a
// test's expected SHA-256 and a benchmark's server.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace velto::testing {

inline constexpr size_t kInstallerPiece = 65536;

// Hands each piece of the body of (seed, size) to fn, in order.
inline void ForEachInstallerPiece(std::string_view seed, int64_t size,
                                  const std::function<void(std::string_view)>& fn) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string piece(kInstallerPiece, '\0');
  for (uint64_t j = 0; static_cast<int64_t>(j * kInstallerPiece) < size; ++j) {
    std::string in(seed);
    for (int b = 7; b >= 0; --b) in.push_back(static_cast<char>((j >> (8 * b)) & 0xff));
    EVP_DigestInit_ex(md.get(), EVP_shake256(), nullptr);
    EVP_DigestUpdate(md.get(), in.data(), in.size());
    EVP_DigestFinalXOF(md.get(), reinterpret_cast<unsigned char*>(piece.data()), piece.size());
    const int64_t left = size - static_cast<int64_t>(j * kInstallerPiece);
    fn(std::string_view(piece).substr(
        0, static_cast<size_t>(std::min<int64_t>(left, kInstallerPiece))));
  }
}

// The lower-case hexadecimal SHA-256 of the body of (seed, size).
inline std::string InstallerSHA256(std::string_view seed, int64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  ForEachInstallerPiece(
      seed, size, [&](std::string_view p) { EVP_DigestUpdate(md.get(), p.data(), p.size()); });
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  return hex::Encode(std::span<const uint8_t>(out, n));
}

}  // namespace velto::testing
