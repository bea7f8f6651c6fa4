#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

bool libcryptoLoaded() {
  void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// The first calls of a function race to bind it; every caller must still get the right result.
// HMAC takes seven arguments, the last one on the stack, which the binding must leave in place;
// EVP_Digest's integer and pointer arguments fill every argument register.
TEST(OpenSSLStubs, FirstCallsFromManyThreadsOpenTheLibraryAndKeepEveryArgument) {
  ASSERT_FALSE(libcryptoLoaded()) << "the test program linked OpenSSL itself";
  constexpr int kThreads = 8;
  std::vector<std::string> hmacs(kThreads), digests(kThreads);
  std::vector<unsigned> lengths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      static constexpr char kKey[] = "Jefe";
      static constexpr char kData[] = "what do ya want for nothing?";
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned mac_len = 0;
      HMAC(EVP_sha256(), kKey, 4, reinterpret_cast<const unsigned char*>(kData), 28, mac,
           &mac_len);
      hmacs[i] = hex(mac, mac_len);
      lengths[i] = mac_len;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned md_len = 0;
      EVP_Digest("abc", 3, md, &md_len, EVP_sha256(), nullptr);
      digests[i] = hex(md, md_len);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hmacs[i], "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(lengths[i], 32u);
    EXPECT_EQ(digests[i], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_TRUE(libcryptoLoaded());
  // Bound now: later calls go straight to the library.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, md);
  EXPECT_EQ(hex(md, sizeof md), digests[0]);
}

}  // namespace
