// Sealing of the state fields that must never reach the state file in plain text: where the
// service is reached (the API base URLs, the API domains, the catalog's node hosts) and the
// sign-in tokens. On the way to disk they move, sealed, under "protected"; on the way back they
// are opened into the plain fields, so the rest of the program only ever sees plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::state {

// The field labels bind each sealed text to its field; they are part of the file format.
inline constexpr std::string_view kSealLabelAPIBaseURL = "velto.state.api_base_url";
inline constexpr std::string_view kSealLabelCustomAPIBaseURL = "velto.state.custom_api_base_url";
inline constexpr std::string_view kSealLabelAPIDomains = "velto.state.api_domains";
inline constexpr std::string_view kSealLabelCatalogNodeHost = "velto.state.catalog_node_host";
inline constexpr std::string_view kSealLabelAccessToken = "velto.state.access_token";
inline constexpr std::string_view kSealLabelWebAccessToken = "velto.state.web_access_token";

// The sealed texts of an earlier state file with what they opened to. Sealing draws a fresh
// random nonce and opening costs a decryption, so a plain value met again keeps the text it had
// and a text met again is not opened again. Each pair stays bound to its field (and a node host
// to its position in the list): a text is never moved to another label. Both point into the
// caller's records, which must outlive the calls below.
struct SealedMemo {
  const ProtectedPersistentState* sealed = nullptr;  // the file's "protected" object
  const PersistentState* opened = nullptr;           // what opening it gave
  bool empty() const { return sealed == nullptr || opened == nullptr; }
};

// A copy of `st` with the protected fields sealed under Protected and emptied; `st` is unchanged.
// A state without any such value gets no Protected object.
Result<PersistentState> protectPersistentStateForDisk(const PersistentState& st,
                                                      const SealedMemo& memo = {});
// The same without copying the catalog, for a writer that has the catalog's sealed form in hand
// already: the result's Catalog is empty, its Protected holds the sealed node hosts.
Result<PersistentState> protectPersistentStateWithoutCatalog(const PersistentState& st,
                                                             const SealedMemo& memo);
// Opens the sealed fields of a freshly decoded state in place and drops Protected. A value that
// does not open is emptied and logged, never an error.
void unprotectPersistentStateFromDisk(PersistentState* st, const SealedMemo& memo = {});
// The same with the sealed texts held apart; st->Protected is neither read nor changed.
void openProtectedFields(PersistentState* st, const ProtectedPersistentState& prot,
                         const SealedMemo& memo);

// Each entry sealed (or opened) in order; blank results are dropped; the first error fails all.
Result<std::vector<std::string>> sealStringList(const std::vector<std::string>& values,
                                                std::string_view label);
Result<std::vector<std::string>> openStringList(const std::vector<std::string>& values,
                                                std::string_view label);

// "velto state protected field ignored: field=%s error=%v" to the standard log.
void logProtectedStateDecodeError(std::string_view field, const Error& err);

}  // namespace velto::state
