#include "base/secret_bytes.h"

#include <string.h>

namespace velto {

void WipeMemory(void* p, size_t n) {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

void WipeString(std::string& s) {
  // The whole capacity: text that was longer before a shrink still sits past size().
  WipeMemory(s.data(), s.capacity());
  s.clear();
}

}  // namespace velto
