#include "state/sealing.h"

#include "base/format.h"
#include "log/logx/logx.h"
#include "sensitive/sensitive.h"

namespace velto::state {
namespace {

// Seals one plain field into its protected slot and empties it.
Status SealField(std::string& plain, std::string& sealed, std::string_view label,
                 std::string_view what) {
  if (plain.empty()) return {};
  Result<std::string> s = sensitive::SealString(plain, label);
  if (!s) return Fail(errors::Errorf("seal %s: %w", what, s.error()));
  sealed = std::move(*s);
  plain.clear();
  return {};
}

// Opens one protected slot into its plain field; an empty slot leaves the plain value alone.
void OpenField(const std::string& sealed, std::string& plain, std::string_view label,
               std::string_view field) {
  if (sealed.empty()) return;
  Result<std::string> v = sensitive::OpenString(sealed, label);
  if (v) {
    plain = std::move(*v);
  } else {
    logProtectedStateDecodeError(field, v.error());
    plain.clear();
  }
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

Result<PersistentState> protectPersistentStateForDisk(const PersistentState& st) {
  PersistentState out = st;  // the node list is copied with it; the caller's stays plain
  out.Protected.reset();
  ProtectedPersistentState prot;

  if (Status s = SealField(out.APIBaseURL, prot.APIBaseURL, kSealLabelAPIBaseURL, "api base URL");
      !s) {
    return Fail(s.error());
  }
  if (Status s = SealField(out.CustomAPIBaseURL, prot.CustomAPIBaseURL, kSealLabelCustomAPIBaseURL,
                           "custom API base URL");
      !s) {
    return Fail(s.error());
  }
  if (!out.APIDomains.empty()) {
    Result<std::vector<std::string>> sealed = sealStringList(out.APIDomains, kSealLabelAPIDomains);
    if (!sealed) return Fail(errors::Errorf("seal API domain list: %w", sealed.error()));
    prot.APIDomains = std::move(*sealed);
    out.APIDomains.clear();
  }
  if (!out.Catalog.Nodes.empty()) {
    std::vector<std::string> hosts(out.Catalog.Nodes.size());
    bool any = false;
    for (size_t i = 0; i < out.Catalog.Nodes.size(); ++i) {
      Node& node = out.Catalog.Nodes[i];
      if (node.Host.empty()) continue;
      Result<std::string> s = sensitive::SealString(node.Host, kSealLabelCatalogNodeHost);
      if (!s) return Fail(errors::Errorf("seal catalog node host: %w", s.error()));
      hosts[i] = std::move(*s);
      node.Host.clear();
      any = true;
    }
    if (any) prot.CatalogNodeHosts = std::move(hosts);
  }
  if (Status s = SealField(out.AuthTokens.AccessToken, prot.AccessToken, kSealLabelAccessToken,
                           "access token");
      !s) {
    return Fail(s.error());
  }
  if (Status s = SealField(out.AuthTokens.WebAccessToken, prot.WebAccessToken,
                           kSealLabelWebAccessToken, "web access token");
      !s) {
    return Fail(s.error());
  }

  if (!prot.APIBaseURL.empty() || !prot.CustomAPIBaseURL.empty() || !prot.APIDomains.empty() ||
      !prot.CatalogNodeHosts.empty() || !prot.AccessToken.empty() || !prot.WebAccessToken.empty()) {
    out.Protected = std::move(prot);
  }
  return out;
}

void unprotectPersistentStateFromDisk(PersistentState* st) {
  if (st == nullptr || !st->Protected) return;
  const ProtectedPersistentState& prot = *st->Protected;
  OpenField(prot.APIBaseURL, st->APIBaseURL, kSealLabelAPIBaseURL, "api_base_url");
  OpenField(prot.CustomAPIBaseURL, st->CustomAPIBaseURL, kSealLabelCustomAPIBaseURL,
            "custom_api_base_url");
  if (!prot.APIDomains.empty()) {
    Result<std::vector<std::string>> domains =
        openStringList(prot.APIDomains, kSealLabelAPIDomains);
    if (domains) {
      st->APIDomains = std::move(*domains);
    } else {
      logProtectedStateDecodeError("api_domains", domains.error());
      st->APIDomains.clear();
    }
  }
  std::vector<Node>& nodes = st->Catalog.Nodes;
  for (size_t i = 0; i < prot.CatalogNodeHosts.size() && i < nodes.size(); ++i) {
    OpenField(prot.CatalogNodeHosts[i], nodes[i].Host, kSealLabelCatalogNodeHost,
              "catalog_node_host");
  }
  OpenField(prot.AccessToken, st->AuthTokens.AccessToken, kSealLabelAccessToken, "access_token");
  OpenField(prot.WebAccessToken, st->AuthTokens.WebAccessToken, kSealLabelWebAccessToken,
            "web_access_token");
  st->Protected.reset();
}

}  // namespace velto::state
