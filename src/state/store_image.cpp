#include "state/store_image.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "state/sealing.h"

namespace velto::state {
namespace {

const std::vector<std::string> kNoHosts;

const std::vector<std::string>& HostsOf(const std::optional<ProtectedPersistentState>& p) {
  return p ? p->CatalogNodeHosts : kNoHosts;
}

std::string_view Bytes(const std::string& text, StateFileImage::Span s) {
  return std::string_view(text).substr(s.at, s.size);
}

// The state file's layout, MarshalIndent(st, "", "  ") and a newline, written field by field so
// that the catalog and the node hosts can be copied as text and their places noted.
class FileWriter {
 public:
  FileWriter(StateFileImage::Encoded& enc, const std::string* old_text,
             const StateFileImage::Span* old_catalog, const StateFileImage::Span* old_hosts)
      : enc_(enc),
        e_(enc.text, "", "  "),
        old_text_(old_text),
        old_catalog_(old_catalog),
        old_hosts_(old_hosts) {}

  void Write(const PersistentState& st) {
    e_.BeginObject();
    std::apply([&](const auto&... f) { (TopField(st, f), ...); }, PersistentState::kFields);
    e_.EndObject();
    enc_.text += '\n';
  }

 private:
  template <typename F>
  void TopField(const PersistentState& st, const F& f) {
    using M = typename F::Type;
    if constexpr (std::is_same_v<M, Catalog>) {
      if (json::FieldOmitted(st, f)) return;
      e_.Key(f.name);
      const size_t at = enc_.text.size();
      if (old_text_ != nullptr) {
        e_.Encoded(Bytes(*old_text_, *old_catalog_));
      } else {
        e_.Value(st.*(f.member));
      }
      enc_.catalog = {at, enc_.text.size() - at};
    } else if constexpr (std::is_same_v<M, std::optional<ProtectedPersistentState>>) {
      if (json::FieldOmitted(st, f)) return;
      const ProtectedPersistentState& prot = *(st.*(f.member));
      e_.Key(f.name);
      e_.BeginObject();
      std::apply([&](const auto&... pf) { (ProtectedField(prot, pf), ...); },
                 ProtectedPersistentState::kFields);
      e_.EndObject();
    } else {
      json::EncodeField(e_, st, f);
    }
  }

  template <typename F>
  void ProtectedField(const ProtectedPersistentState& prot, const F& f) {
    bool hosts = false;
    if constexpr (std::is_same_v<typename F::Type, std::vector<std::string>>) {
      hosts = f.member == &ProtectedPersistentState::CatalogNodeHosts;
    }
    if (!hosts) {
      json::EncodeField(e_, prot, f);
      return;
    }
    if (json::FieldOmitted(prot, f)) return;
    e_.Key(f.name);
    const size_t at = enc_.text.size();
    if (old_text_ != nullptr && old_hosts_->size > 0) {
      e_.Encoded(Bytes(*old_text_, *old_hosts_));
    } else {
      e_.Value(prot.*(f.member));
    }
    enc_.hosts = {at, enc_.text.size() - at};
  }

  StateFileImage::Encoded& enc_;
  json::Encoder e_;
  const std::string* old_text_;  // set when the catalog and hosts are copied from it
  const StateFileImage::Span* old_catalog_;
  const StateFileImage::Span* old_hosts_;
};

}  // namespace

Result<PersistentState> StateFileImage::Read(std::string data) {
  if (valid_ && data == text_) return opened_;
  return Rebuild(std::move(data));
}

Result<PersistentState> StateFileImage::Rebuild(std::string text) {
  PersistentState st = DefaultPersistentState();
  if (Status s = json::Unmarshal(text, st); !s) return Fail(s.error());
  std::optional<ProtectedPersistentState> sealed = std::move(st.Protected);
  st.Protected.reset();
  if (sealed) {
    SealedMemo memo;
    if (valid_ && sealed_) memo = {&*sealed_, &opened_};
    openProtectedFields(&st, *sealed, memo);
  }
  valid_ = true;
  text_ = std::move(text);
  opened_ = st;
  sealed_ = std::move(sealed);
  layout_known_ = false;
  catalog_ = hosts_ = {};
  return st;
}

Result<StateFileImage::Encoded> StateFileImage::Encode(const PersistentState& st) const {
  SealedMemo memo;
  if (valid_ && sealed_) memo = {&*sealed_, &opened_};
  Encoded enc;
  // An unchanged catalog whose hosts keep their sealed texts has the remembered bytes: its sealed
  // form (a copy of every node) is not even made.
  if (valid_ && layout_known_ && st.Catalog == opened_.Catalog) {
    Result<PersistentState> out = protectPersistentStateWithoutCatalog(st, memo);
    if (!out) return Fail(out.error());
    if (HostsOf(out->Protected) == HostsOf(sealed_)) {
      enc.copied_catalog = true;
      FileWriter(enc, &text_, &catalog_, &hosts_).Write(*out);
      return enc;
    }
  }
  Result<PersistentState> out = protectPersistentStateForDisk(st, memo);
  if (!out) return Fail(out.error());
  FileWriter(enc, nullptr, nullptr, nullptr).Write(*out);
  return enc;
}

void StateFileImage::Written(Encoded enc) {
  if (!enc.copied_catalog) {
    // The catalog was encoded anew: only decoding tells what it reads back as. The remembered
    // openings spare the decryption of every unchanged sealed text.
    const Span catalog = enc.catalog, hosts = enc.hosts;
    if (!Rebuild(std::move(enc.text))) {
      valid_ = false;  // cannot happen with our own encoding; read the file next time
      return;
    }
    layout_known_ = true;
    catalog_ = catalog;
    hosts_ = hosts;
    return;
  }
  // The catalog and the hosts are the remembered bytes, so they read back as the remembered
  // catalog: decode the rest with both left out (null keeps a record and empties a list).
  std::string rest;
  rest.reserve(enc.text.size() - enc.catalog.size - enc.hosts.size + 8);
  rest.append(enc.text, 0, enc.catalog.at);
  rest += "null";
  if (enc.hosts.size > 0) {
    rest.append(enc.text, enc.catalog.at + enc.catalog.size,
                enc.hosts.at - enc.catalog.at - enc.catalog.size);
    rest += "null";
    rest.append(enc.text, enc.hosts.at + enc.hosts.size);
  } else {
    rest.append(enc.text, enc.catalog.at + enc.catalog.size);
  }
  PersistentState st = DefaultPersistentState();
  st.Catalog = std::move(opened_.Catalog);
  if (!json::Unmarshal(rest, st)) {
    valid_ = false;
    return;
  }
  std::optional<ProtectedPersistentState> sealed = std::move(st.Protected);
  st.Protected.reset();
  if (sealed) {
    // The hosts are not in `rest`: opening leaves the catalog's (already opened) hosts alone.
    SealedMemo memo;
    if (sealed_) memo = {&*sealed_, &opened_};
    openProtectedFields(&st, *sealed, memo);
    if (sealed_) sealed->CatalogNodeHosts = std::move(sealed_->CatalogNodeHosts);
  }
  text_ = std::move(enc.text);
  opened_ = std::move(st);
  sealed_ = std::move(sealed);
  layout_known_ = true;
  catalog_ = enc.catalog;
  hosts_ = enc.hosts;
}

}  // namespace velto::state
