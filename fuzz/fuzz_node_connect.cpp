// Arbitrary bytes as the backend's sealed connect data, opened and resolved as a node would be:
// once as the sealed text itself, and once sealed here under the build's key so that the bytes
// reach the resolver as the opened payload. Resolved records follow the node rules.
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "apiutil/nodedata.h"
#include "apiutil/settings.h"
#include "connectconfig/connectconfig.h"

using namespace velto;

namespace {

// Resolves one payload with everything else about the node fixed, so the outcome varies only with
// the payload and the protocol. A refusal is fine as long as its error has a message; a result has
// to pass the checks at the end.
void Resolve(const std::string& payload, const char* protocol) {
  connectconfig::NodeConnectInput in;
  in.Node.Name = "fuzz";
  in.Protocol = protocol;
  in.Frontend = proxy::SOCKS5Config{"127.0.0.1", 1080};
  in.UserNumber = "12345";
  in.Data = payload;
  // Padded and in capitals on purpose: a resolved record must carry it as "api".
  in.Source = " API ";
  in.WireGuardClientPrivateKey = "BxKcEumAMZZdcLxXf9U2jmup3u0KZCDjV7qNPvPKaBj=";
  in.WireGuardAssignedAddresses = {"10.66.0.9/32"};
  auto r = connectconfig::ResolveConnectNode(in);
  if (!r) {
    if (r.error().Message().empty()) std::abort();
    return;
  }
  if (!r->TransportOverride.empty() || r->HotVeltoVPNUpstream || r->Source != "api") std::abort();
  // The resolved protocol must be one of two names, even when the caller passed an empty one. A
  // wireguard result needs a candidate at index 0 that can be selected; a veltosocks result must
  // have its own record and no WireGuard one.
  if (r->Protocol == "wireguard") {
    if (!r->WireGuard || r->WireGuard->ServerCandidates.empty()) std::abort();
    if (!r->WireGuard->SelectServerCandidate(0)) std::abort();
  } else if (r->Protocol != "veltosocks" || !r->Veltosocks || r->WireGuard) {
    std::abort();
  }
}

// The inverse of DecryptNodeConnectData: AES-128-ECB under the build's key, then standard base64
// with padding.
std::string SealWithBuildKey(const uint8_t* data, size_t size) {
  uint8_t key[16];
  size_t len = 0;
  sodium_hex2bin(key, sizeof key, apiutil::kNodeDataKeyHex.data(), apiutil::kNodeDataKeyHex.size(),
                 nullptr, &len, nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
  // Block padding adds 1 to 16 bytes, so 16 spare bytes are enough: 5 bytes seal to 16, and 16
  // bytes to 32. The resize after the final step cuts the string to the real length.
  std::string sealed(size + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(sealed.data()), &n, data, static_cast<int>(size));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(sealed.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  sealed.resize(static_cast<size_t>(n + m));
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const uint8_t*>(sealed.data()),
                    sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL: 16 sealed bytes need 24 characters and a 25-byte
  // buffer. The NUL is dropped here so that it does not become part of the text.
  b64.pop_back();
  return b64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto opened = apiutil::DecryptNodeConnectData(text)) Resolve(*opened, "");
  auto opened = apiutil::DecryptNodeConnectData(SealWithBuildKey(data, size));
  // Opening must give back exactly the sealed bytes, which also shows that the payload resolved
  // below is the input itself.
  if (!opened || *opened != text) std::abort();
  for (const char* protocol : {"", "veltosocks", "wireguard"}) Resolve(*opened, protocol);
  return 0;
}
