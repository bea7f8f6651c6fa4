// The two facts the Wintun DLL check reads from the file's bytes, as pure functions over any
// bytes (they are fuzzed): the machine word of a PE image's file header and the file version of
// a fixed file-version block (the root block of a version resource).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velto::diag {

// The machine field of a PE image: the "MZ" header, its offset to the "PE\0\0" signature (at
// 0x3C, little-endian) and the COFF header's first 16-bit word; nothing when the bytes are not
// such an image.
std::optional<uint16_t> peMachine(std::span<const uint8_t> image);
// 0x014C "386", 0x01C4 "arm", 0x8664 "amd64", 0xAA64 "arm64", any other "unknown(0x%04X)".
std::string wintunPEArchitecture(uint16_t machine);
// "%d.%d.%d.%d" from a fixed file-version block of at least 52 bytes starting with the signature
// 0xFEEF04BD (little-endian), the file version's high and low halves of its most significant
// double word, then of its least significant one; "unknown" for anything else.
std::string fileVersionFromFixedInfo(std::span<const uint8_t> block);

}  // namespace velto::diag
