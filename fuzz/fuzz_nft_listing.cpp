// The nftables JSON listing, as the kernel's ruleset (which any root process may have changed)
// prints it: the parse, the keyed filters judged from it and the table names of the text form.
// A keyed filter always carries a well-formed key from its rule's comment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/firewall/nft_text.h"

using namespace velto::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nft::TableNames(text);
  velto::Result<nft::Listing> l = nft::ParseListing(text);
  if (!l) return 0;
  for (const FilterInfo& f : nft::KeyedFilters(*l)) {
    if (f.key.empty() || nft::CommentKey(f.key) != f.key) std::abort();
  }
  return 0;
}
