#include "state/sealing.h"

#include "base/format.h"
#include "log/logx/logx.h"
#include "sensitive/sensitive.h"

namespace velto::state {
namespace {

// A memo pair is usable when the text was there and opened to something: an unopenable text was
// emptied, and an empty plain value is never sealed.
bool Remembered(const std::string* sealed, const std::string* opened) {
  return sealed != nullptr && !sealed->empty() && !opened->empty();
}

// Seals one plain field into its protected slot and empties it; the remembered text is kept when
// the value is the one it opened to.
Status SealField(std::string& plain, std::string& sealed, std::string_view label,
                 std::string_view what, const std::string* memo_sealed = nullptr,
                 const std::string* memo_opened = nullptr) {
  if (plain.empty()) return {};
  if (Remembered(memo_sealed, memo_opened) && *memo_opened == plain) {
    sealed = *memo_sealed;
    plain.clear();
    return {};
  }
  Result<std::string> s = sensitive::SealString(plain, label);
  if (!s) return Fail(errors::Errorf("seal %s: %w", what, s.error()));
  sealed = std::move(*s);
  plain.clear();
  return {};
}

// Opens one protected slot into its plain field; an empty slot leaves the plain value alone. A
// text remembered for this field gives what it opened to before.
void OpenField(const std::string& sealed, std::string& plain, std::string_view label,
               std::string_view field, const std::string* memo_sealed = nullptr,
               const std::string* memo_opened = nullptr) {
  if (sealed.empty()) return;
  if (Remembered(memo_sealed, memo_opened) && *memo_sealed == sealed) {
    plain = *memo_opened;
    return;
  }
  Result<std::string> v = sensitive::OpenString(sealed, label);
  if (v) {
    plain = std::move(*v);
  } else {
    logProtectedStateDecodeError(field, v.error());
    plain.clear();
  }
}

// The memo's text and plain value of node host i, or nulls.
std::pair<const std::string*, const std::string*> MemoHost(const SealedMemo& memo, size_t i) {
  if (memo.empty()) return {nullptr, nullptr};
  const std::vector<std::string>& hosts = memo.sealed->CatalogNodeHosts;
  const std::vector<Node>& nodes = memo.opened->Catalog.Nodes;
  if (i >= hosts.size() || i >= nodes.size()) return {nullptr, nullptr};
  return {&hosts[i], &nodes[i].Host};
}

using MemoPair = std::pair<const std::string*, const std::string*>;

// The memo's API domains: each non-empty sealed text with the domain it opened to, in order; none
// when the list did not open.
std::vector<MemoPair> DomainPairs(const SealedMemo& memo) {
  std::vector<MemoPair> pairs;
  if (memo.empty()) return pairs;
  const std::vector<std::string>& opened = memo.opened->APIDomains;
  for (const std::string& text : memo.sealed->APIDomains) {
    if (!text.empty()) pairs.emplace_back(&text, nullptr);
  }
  // A list that opened drops only blank openings, which no sealed text gives.
  if (pairs.size() != opened.size()) return {};
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (opened[i].empty()) return {};
    pairs[i].second = &opened[i];
  }
  return pairs;
}

template <typename F>
void CopyUnlessCatalog(const PersistentState& from, PersistentState& to, const F& f) {
  if constexpr (!std::is_same_v<typename F::Type, Catalog>) to.*(f.member) = from.*(f.member);
}

// Seals every protected field of `st` into `out`, whose plain copies are emptied. The node hosts
// come from st's catalog; out's catalog, when it has the same nodes, has its hosts emptied.
Result<PersistentState> Protect(const PersistentState& st, PersistentState out,
                                const SealedMemo& memo) {
  out.Protected.reset();
  ProtectedPersistentState prot;
  const ProtectedPersistentState* ms = memo.empty() ? nullptr : memo.sealed;
  const PersistentState* mo = memo.empty() ? nullptr : memo.opened;

  if (Status s = SealField(out.APIBaseURL, prot.APIBaseURL, kSealLabelAPIBaseURL, "api base URL",
                           ms ? &ms->APIBaseURL : nullptr, mo ? &mo->APIBaseURL : nullptr);
      !s) {
    return Fail(s.error());
  }
  if (Status s = SealField(out.CustomAPIBaseURL, prot.CustomAPIBaseURL, kSealLabelCustomAPIBaseURL,
                           "custom API base URL", ms ? &ms->CustomAPIBaseURL : nullptr,
                           mo ? &mo->CustomAPIBaseURL : nullptr);
      !s) {
    return Fail(s.error());
  }
  if (!out.APIDomains.empty()) {
    const std::vector<MemoPair> pairs = DomainPairs(memo);
    for (size_t i = 0; i < out.APIDomains.size(); ++i) {
      const std::string& d = out.APIDomains[i];
      if (i < pairs.size() && *pairs[i].second == d) {
        prot.APIDomains.push_back(*pairs[i].first);
        continue;
      }
      Result<std::string> s = sensitive::SealString(d, kSealLabelAPIDomains);
      if (!s) return Fail(errors::Errorf("seal API domain list: %w", s.error()));
      if (!s->empty()) prot.APIDomains.push_back(std::move(*s));
    }
    out.APIDomains.clear();
  }
  const std::vector<Node>& nodes = st.Catalog.Nodes;
  if (!nodes.empty()) {
    std::vector<std::string> hosts(nodes.size());
    bool any = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string& host = nodes[i].Host;
      if (host.empty()) continue;
      auto [memo_sealed, memo_opened] = MemoHost(memo, i);
      if (Remembered(memo_sealed, memo_opened) && *memo_opened == host) {
        hosts[i] = *memo_sealed;
      } else {
        Result<std::string> s = sensitive::SealString(host, kSealLabelCatalogNodeHost);
        if (!s) return Fail(errors::Errorf("seal catalog node host: %w", s.error()));
        hosts[i] = std::move(*s);
      }
      if (i < out.Catalog.Nodes.size()) out.Catalog.Nodes[i].Host.clear();
      any = true;
    }
    if (any) prot.CatalogNodeHosts = std::move(hosts);
  }
  if (Status s = SealField(out.AuthTokens.AccessToken, prot.AccessToken, kSealLabelAccessToken,
                           "access token", ms ? &ms->AccessToken : nullptr,
                           mo ? &mo->AuthTokens.AccessToken : nullptr);
      !s) {
    return Fail(s.error());
  }
  if (Status s =
          SealField(out.AuthTokens.WebAccessToken, prot.WebAccessToken, kSealLabelWebAccessToken,
                    "web access token", ms ? &ms->WebAccessToken : nullptr,
                    mo ? &mo->AuthTokens.WebAccessToken : nullptr);
      !s) {
    return Fail(s.error());
  }

  if (!prot.APIBaseURL.empty() || !prot.CustomAPIBaseURL.empty() || !prot.APIDomains.empty() ||
      !prot.CatalogNodeHosts.empty() || !prot.AccessToken.empty() || !prot.WebAccessToken.empty()) {
    out.Protected = std::move(prot);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> sealStringList(const std::vector<std::string>& values,
                                                std::string_view label) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    Result<std::string> s = sensitive::SealString(v, label);
    if (!s) return Fail(s.error());
    if (!s->empty()) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<std::string>> openStringList(const std::vector<std::string>& values,
                                                std::string_view label) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    Result<std::string> s = sensitive::OpenString(v, label);
    if (!s) return Fail(s.error());
    if (!s->empty()) out.push_back(std::move(*s));
  }
  return out;
}

void logProtectedStateDecodeError(std::string_view field, const Error& err) {
  logx::Print(Sprintf("velto state protected field ignored: field=%s error=%v", field, err));
}

Result<PersistentState> protectPersistentStateForDisk(const PersistentState& st,
                                                      const SealedMemo& memo) {
  return Protect(st, st, memo);  // the node list is copied with it; the caller's stays plain
}

Result<PersistentState> protectPersistentStateWithoutCatalog(const PersistentState& st,
                                                             const SealedMemo& memo) {
  PersistentState out;
  // Only the written fields matter to the sealed form.
  std::apply([&](const auto&... f) { (CopyUnlessCatalog(st, out, f), ...); },
             PersistentState::kFields);
  return Protect(st, std::move(out), memo);
}

void unprotectPersistentStateFromDisk(PersistentState* st, const SealedMemo& memo) {
  if (st == nullptr || !st->Protected) return;
  openProtectedFields(st, *st->Protected, memo);
  st->Protected.reset();
}

void openProtectedFields(PersistentState* st, const ProtectedPersistentState& prot,
                         const SealedMemo& memo) {
  const ProtectedPersistentState* ms = memo.empty() ? nullptr : memo.sealed;
  const PersistentState* mo = memo.empty() ? nullptr : memo.opened;
  OpenField(prot.APIBaseURL, st->APIBaseURL, kSealLabelAPIBaseURL, "api_base_url",
            ms ? &ms->APIBaseURL : nullptr, mo ? &mo->APIBaseURL : nullptr);
  OpenField(prot.CustomAPIBaseURL, st->CustomAPIBaseURL, kSealLabelCustomAPIBaseURL,
            "custom_api_base_url", ms ? &ms->CustomAPIBaseURL : nullptr,
            mo ? &mo->CustomAPIBaseURL : nullptr);
  if (!prot.APIDomains.empty()) {
    // One text that does not open loses the whole list, as openStringList does.
    const std::vector<MemoPair> pairs = DomainPairs(memo);
    std::vector<std::string> domains;
    domains.reserve(prot.APIDomains.size());
    Error failed;
    for (size_t i = 0; i < prot.APIDomains.size() && !failed; ++i) {
      const std::string& text = prot.APIDomains[i];
      if (i < pairs.size() && *pairs[i].first == text) {
        domains.push_back(*pairs[i].second);
        continue;
      }
      Result<std::string> v = sensitive::OpenString(text, kSealLabelAPIDomains);
      if (!v) {
        failed = v.error();
      } else if (!v->empty()) {
        domains.push_back(std::move(*v));
      }
    }
    if (failed) {
      logProtectedStateDecodeError("api_domains", failed);
      domains.clear();
    }
    st->APIDomains = std::move(domains);
  }
  std::vector<Node>& nodes = st->Catalog.Nodes;
  for (size_t i = 0; i < prot.CatalogNodeHosts.size() && i < nodes.size(); ++i) {
    auto [memo_sealed, memo_opened] = MemoHost(memo, i);
    OpenField(prot.CatalogNodeHosts[i], nodes[i].Host, kSealLabelCatalogNodeHost,
              "catalog_node_host", memo_sealed, memo_opened);
  }
  OpenField(prot.AccessToken, st->AuthTokens.AccessToken, kSealLabelAccessToken, "access_token",
            ms ? &ms->AccessToken : nullptr, mo ? &mo->AuthTokens.AccessToken : nullptr);
  OpenField(prot.WebAccessToken, st->AuthTokens.WebAccessToken, kSealLabelWebAccessToken,
            "web_access_token", ms ? &ms->WebAccessToken : nullptr,
            mo ? &mo->AuthTokens.WebAccessToken : nullptr);
}

}  // namespace velto::state
