// Internal helpers shared by the parser and the builder; not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "dnsmsg/name.h"

namespace velto::dnsmsg {

// Lets the parser make a Name from a wire form it has already checked.
struct NameAccess {
  // wire: a checked wire form.
  static Name Make(std::string_view wire);
  static void Assign(Name& n, std::string_view wire) { n.wire_.assign(wire.data(), wire.size()); }
  // Room for a wire form of `size` bytes that the caller fills with a checked name.
  static char* Prepare(Name& n, size_t size) { return n.wire_.prepare(size); }
};

inline uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

// Reads the possibly compressed name at `off`; `*next` receives the offset after the name's bytes
// in place (after its first pointer, if any). Names that end beyond `limit` fail.
Result<Name> ReadName(std::span<const uint8_t> msg, size_t off, size_t limit, size_t* next);
// ReadName into an existing name, which is left as it was on failure.
Status ReadNameInto(std::span<const uint8_t> msg, size_t off, size_t limit, size_t* next,
                    Name& out);

}  // namespace velto::dnsmsg
