// The nftables listings, as the kernel's ruleset (which any root process may have changed)
// prints them: the JSON parse, the text form's reader and table names, and the keyed filters
// judged from either. A keyed filter always carries a well-formed key from its rule's comment.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/firewall/nft_text.h"

using namespace velto::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nft::TableNames(text);
  auto check = [](const nft::Listing& l) {
    for (const FilterInfo& f : nft::KeyedFilters(l)) {
      if (f.key.empty() || nft::CommentKey(f.key) != f.key) std::abort();
    }
  };
  if (std::optional<nft::Listing> t = nft::ParseTextListing(text)) check(*t);
  if (velto::Result<nft::Listing> l = nft::ParseListing(text)) check(*l);
  return 0;
}
