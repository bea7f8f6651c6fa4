// The two readers of the Wintun DLL's bytes over any input: the PE machine word (a found word
// lies inside the image, after an "MZ" header and a "PE\0\0" signature at the offset it names)
// and the fixed file-version block (a version only for a block of at least 52 bytes with the
// signature, else "unknown").
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "diag/pe_image.h"
#include "diag/wintun.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::optional<uint16_t> machine = diag::peMachine(bytes);
  if (machine) {
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') std::abort();
    uint64_t pe = data[0x3C] | data[0x3D] << 8 | data[0x3E] << 16 | uint64_t{data[0x3F]} << 24;
    if (pe + 6 > size || data[pe] != 'P' || data[pe + 1] != 'E') std::abort();
    if (diag::wintunPEArchitecture(*machine).empty()) std::abort();
  }
  diag::wintunDLLSnapshot dll;
  diag::inspectWintunImage(bytes, dll);
  if (dll.invalid != !machine.has_value()) std::abort();

  std::string version = diag::fileVersionFromFixedInfo(bytes);
  bool signed_block =
      size >= 52 && data[0] == 0xBD && data[1] == 0x04 && data[2] == 0xEF && data[3] == 0xFE;
  if ((version == "unknown") == signed_block) std::abort();
  return 0;
}
