// Opens arbitrary text as the backend's sealed node data; an opened payload is never longer than
// the ciphertext, and a payload sealed again under the same key opens to itself.
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "apiutil/nodedata.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = apiutil::DecryptNodeConnectDataWithKey(text, key);
  if (opened && opened->size() >= size) std::abort();
  (void)apiutil::DecryptNodeConnectData(text);

  // Round trip: the input as a payload, sealed here, must open to itself.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
  std::string sealed(size + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(sealed.data()), &n, data, static_cast<int>(size));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(sealed.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  sealed.resize(n + m);
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const uint8_t*>(sealed.data()),
                    sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  auto back = apiutil::DecryptNodeConnectDataWithKey(b64, key);
  if (!back || *back != text) std::abort();
  return 0;
}
