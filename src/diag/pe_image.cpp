/*
 * Decodes a PE image's machine word and a fixed version block from raw little-endian bytes. Each
 * public reader checks the size first, since the two byte helpers index without checks.
 */
#include "diag/pe_image.h"

#include "base/format.h"

namespace velto::diag {

namespace {

// The caller guarantees that at + 1 lies inside the span; for U32 it is at + 3.
uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

constexpr size_t kNewHeaderOffset = 0x3C;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;

}  // namespace

std::optional<uint16_t> peMachine(std::span<const uint8_t> image) {
  // The offset field ends at byte 64 (0x3C + 4), so shorter input is refused before it is read.
  if (image.size() < kNewHeaderOffset + 4 || image[0] != 'M' || image[1] != 'Z')
    return std::nullopt;
  const uint64_t pe = U32(image, kNewHeaderOffset);
  // The signature and the machine word must lie inside the image (64-bit sum: no wrap).
  if (pe + 6 > image.size()) return std::nullopt;
  if (image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 || image[pe + 3] != 0) {
    return std::nullopt;
  }
  return U16(image, static_cast<size_t>(pe + 4));
}

std::string wintunPEArchitecture(uint16_t machine) {
  switch (machine) {
    case 0x014C:
      return "386";
    case 0x01C4:
      return "arm";
    case 0x8664:
      return "amd64";
    case 0xAA64:
      return "arm64";
    default:
      return Sprintf("unknown(0x%04X)", machine);
  }
}

std::string fileVersionFromFixedInfo(std::span<const uint8_t> block) {
  if (block.size() < kFixedInfoSize || U32(block, 0) != kFixedInfoSignature) return "unknown";
  const uint32_t ms = U32(block, 8);
  const uint32_t ls = U32(block, 12);
  return Sprintf("%d.%d.%d.%d", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace velto::diag
