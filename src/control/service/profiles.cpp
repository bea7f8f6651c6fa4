// The selection and the profile library (profile_library.h), and its parent over the service's
// parts.
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/profile_library.h"
#include "control/service/service.h"
#include "state/frontend.h"

namespace velto::control {

namespace {

const state::Node* findNode(const state::PersistentState& st, std::string_view ref) {
  for (const state::Node& n : st.Catalog.Nodes) {
    if (n.ID == ref || n.Name == ref) return &n;
  }
  return nullptr;
}

const state::Profile* findProfile(const state::PersistentState& st, std::string_view ref,
                                  bool id_only) {
  for (const state::Profile& p : st.Profiles) {
    if (p.ID == ref) return &p;
  }
  if (id_only) return nullptr;
  for (const state::Profile& p : st.Profiles) {
    if (p.Name == ref) return &p;
  }
  return nullptr;
}

Error profileNotFound(std::string_view ref) {
  return errors::Errorf("%w: profile %q not found", ErrNotFound, ref);
}

}  // namespace

// Publishes a saved state with the in-memory default listeners, as every reload does.
void profileLibrary::publishSaved(state::PersistentState st) {
  if (st.ProxyListeners.empty()) st.ProxyListeners = state::DefaultListeners();
  parent_.publishProfileState(std::move(st));
}

Result<state::DaemonStatus> profileLibrary::SelectNode(std::string_view ref) {
  std::string selected;
  Result<state::PersistentState> saved =
      parent_.profileStore().Update([&](state::PersistentState& st) -> Status {
        const state::Node* n = findNode(st, ref);
        if (n == nullptr) return Fail(errors::Errorf("node %q not found in cached catalog", ref));
        selected = n->ID;
        st.SelectedNodeID = n->ID;
        st.SelectedProfileID.clear();
        st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = n->ID, .NodeID = n->ID};
        return {};
      });
  if (!saved) return Fail(saved.error());
  publishSaved(std::move(*saved));
  parent_.logProfile("INFO", "selected node=" + selected);
  return parent_.profileLiveStatus();
}

Result<state::DaemonStatus> profileLibrary::SelectProfile(std::string_view ref) {
  std::string selected;
  Result<state::PersistentState> saved =
      parent_.profileStore().Update([&](state::PersistentState& st) -> Status {
        const state::Profile* p = findProfile(st, ref, false);
        if (p == nullptr) return Fail(profileNotFound(ref));
        selected = p->ID;
        st.SelectedProfileID = p->ID;
        st.SelectedNodeID.clear();
        st.LastConnect = state::LastConnectTarget{.Kind = "profile", .Value = p->ID};
        return {};
      });
  if (!saved) return Fail(saved.error());
  publishSaved(std::move(*saved));
  parent_.logProfile("INFO", "selected profile=" + selected);
  return parent_.profileLiveStatus();
}

Result<state::Profile> profileLibrary::Show(std::string_view ref) {
  std::shared_ptr<const state::PersistentState> st = parent_.profileState(false);
  const state::Profile* p = findProfile(*st, ref, false);
  if (p == nullptr) return Fail(profileNotFound(ref));
  return *p;
}

Result<state::Profile> profileLibrary::Import(std::string_view owner, std::string_view path,
                                              std::string_view content) {
  Result<state::ProfileUpdate> up =
      state::ImportProfileFileContent(parent_.profileStore(), path, content, owner);
  if (!up) return Fail(up.error());
  (void)parent_.profileState(true);
  parent_.logProfile(
      "INFO", Sprintf("imported profile=%s protocol=%s", up->Profile.Name, up->Profile.Protocol));
  return std::move(up->Profile);
}

Result<state::Profile> profileLibrary::ImportContent(std::string_view owner, std::string_view name,
                                                     std::string_view region,
                                                     const std::vector<std::string>& tags,
                                                     std::string_view content) {
  auto frontend = defaultSOCKS5Frontend();
  if (!frontend) return Fail(frontend.error());
  Result<state::ProfileUpdate> up =
      state::ImportProfileContent(parent_.profileStore(), name, region, tags, content,
                                  frontend->first, frontend->second, owner);
  if (!up) return Fail(up.error());
  (void)parent_.profileState(true);
  parent_.logProfile(
      "INFO", Sprintf("imported profile=%s protocol=%s", up->Profile.ID, up->Profile.Protocol));
  return std::move(up->Profile);
}

Result<state::Profile> profileLibrary::UpdateMetadata(std::string_view name,
                                                      std::string_view region,
                                                      const std::vector<std::string>& tags,
                                                      std::string_view ref,
                                                      const std::optional<std::string>& version,
                                                      const state::ProfileAccessFunc& may_edit) {
  const std::string trimmed = unicode::TrimSpace(ref);
  Result<state::ProfileUpdate> up = state::UpdateProfileMetadata(
      parent_.profileStore(), trimmed, name, region, tags, version, may_edit);
  if (!up) return Fail(up.error());
  (void)parent_.profileState(true);
  return std::move(up->Profile);
}

Result<state::Profile> profileLibrary::UpdateContent(const Context& ctx,
                                                     const state::ProfileAccessFunc& may_edit,
                                                     const profileContentUpdate& req) {
  runtimeCommandLock::Guard command = parent_.profileCommands().tryLock();
  if (!command.owns_lock()) {
    return Fail(
        errors::Errorf("%w: wait for the current connection operation before updating a profile",
                       ErrInvalidInput));
  }
  auto frontend = defaultSOCKS5Frontend();
  if (!frontend) return Fail(frontend.error());
  Result<state::Profile> saved = state::saveEditableProfile(
      ctx, parent_.profileStore(), req.Profile, req.Revision, req.Name, req.Region, req.Tags,
      req.Content, frontend->first, frontend->second, may_edit, state::syncProfileDirectory);
  if (!saved) return Fail(saved.error());
  (void)parent_.profileState(true);
  return saved;
}

Result<state::Profile> profileLibrary::Delete(const Context& ctx, std::string_view ref,
                                              bool id_only,
                                              const state::ProfileAccessFunc& may_edit) {
  runtimeCommandLock::Guard command = parent_.profileCommands().tryLock();
  if (!command.owns_lock()) {
    return Fail(
        errors::Errorf("%w: wait for the current connection operation before deleting a profile",
                       ErrInvalidInput));
  }
  (void)parent_.profileState(true);
  auto [found, connected] = parent_.profileAndConnected(unicode::TrimSpace(ref), id_only);
  if (connected) {
    return Fail(errors::Errorf("%w: disconnect this profile before deleting it", ErrInvalidInput));
  }
  if (!found) return Fail(errors::Errorf("%w: profile not found", ErrNotFound));
  if (Error e = ctx.Err()) return Fail(e);
  Result<state::ProfileUpdate> up =
      state::deleteProfile(ctx, parent_.profileStore(), found->ID, true, may_edit);
  if (!up) return Fail(up.error());
  (void)parent_.profileState(true);
  parent_.logProfile("INFO", "deleted profile=" + up->Profile.ID);
  return std::move(up->Profile);
}

Result<std::pair<std::string, int>> profileLibrary::defaultSOCKS5Frontend() {
  std::vector<state::Listener> listeners = parent_.profileState(true)->ProxyListeners;
  return state::defaultSOCKS5Frontend(listeners);
}

state::ProfilesResponse profileLibrary::List() {
  std::shared_ptr<const state::PersistentState> st = parent_.profileState(true);
  state::ProfilesResponse out{.Profiles = st->Profiles};
  if (!st->SelectedProfileID.empty()) {
    if (const state::Profile* p = st->LookupProfileByID(st->SelectedProfileID)) out.Selected = *p;
  }
  return out;
}

// ---- the parent ----

std::shared_ptr<const state::PersistentState> profileParent::profileState(bool sync) {
  if (sync) state_.syncFromStore();
  return state_.snapshot();
}

std::pair<std::optional<state::Profile>, bool> profileParent::profileAndConnected(
    std::string_view ref, bool id_only) {
  return state_.read([&](const publishedState& published)
                         -> std::pair<std::optional<state::Profile>, bool> {
    const state::Profile* p = findProfile(published.st(), ref, id_only);
    if (p == nullptr) return {std::nullopt, false};
    const std::shared_ptr<runtimeState>& rt = runtimes_.runtimeLocked();
    return {*p, rt && rt->profileID == p->ID};
  });
}

}  // namespace velto::control
