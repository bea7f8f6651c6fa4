// Node and profile selection and profile management. Selections are single store updates;
// content updates and deletions never wait for a connection command, they refuse to run beside
// one, and hold the runtime command lock so no connect starts the profile meanwhile.
#include <mutex>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"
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

// Publishes a saved state with the in-memory default listeners, as every reload does.
void publishSaved(Service& svc, state::PersistentState st) {
  if (st.ProxyListeners.empty()) st.ProxyListeners = state::DefaultListeners();
  svc.setState(std::move(st));
}

}  // namespace

Result<state::DaemonStatus> Service::SelectNode(std::string_view ref) {
  std::string selected;
  Result<state::PersistentState> saved =
      parts_->store_->Update([&](state::PersistentState& st) -> Status {
        const state::Node* n = findNode(st, ref);
        if (n == nullptr) return Fail(errors::Errorf("node %q not found in cached catalog", ref));
        selected = n->ID;
        st.SelectedNodeID = n->ID;
        st.SelectedProfileID.clear();
        st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = n->ID, .NodeID = n->ID};
        return {};
      });
  if (!saved) return Fail(saved.error());
  publishSaved(*this, std::move(*saved));
  Log("INFO", "selected node=" + selected);
  return LiveStatus();
}

Result<state::DaemonStatus> Service::SelectProfile(std::string_view ref) {
  std::string selected;
  Result<state::PersistentState> saved =
      parts_->store_->Update([&](state::PersistentState& st) -> Status {
        const state::Profile* p = findProfile(st, ref, false);
        if (p == nullptr) return Fail(profileNotFound(ref));
        selected = p->ID;
        st.SelectedProfileID = p->ID;
        st.SelectedNodeID.clear();
        st.LastConnect = state::LastConnectTarget{.Kind = "profile", .Value = p->ID};
        return {};
      });
  if (!saved) return Fail(saved.error());
  publishSaved(*this, std::move(*saved));
  Log("INFO", "selected profile=" + selected);
  return LiveStatus();
}

Result<state::Profile> Service::ShowProfile(std::string_view ref) {
  std::shared_ptr<const state::PersistentState> st = stateSnapshot();
  const state::Profile* p = findProfile(*st, ref, false);
  if (p == nullptr) return Fail(profileNotFound(ref));
  return *p;
}

Result<state::Profile> Service::ImportProfile(std::string_view owner, std::string_view path,
                                              std::string_view content) {
  Result<state::ProfileUpdate> up =
      state::ImportProfileFileContent(*parts_->store_, path, content, owner);
  if (!up) return Fail(up.error());
  syncStateFromStoreBestEffort();
  Log("INFO", Sprintf("imported profile=%s protocol=%s", up->Profile.Name, up->Profile.Protocol));
  return std::move(up->Profile);
}

Result<state::Profile> Service::ImportProfileContent(std::string_view owner, std::string_view name,
                                                     std::string_view region,
                                                     const std::vector<std::string>& tags,
                                                     std::string_view content) {
  auto frontend = defaultSOCKS5Frontend();
  if (!frontend) return Fail(frontend.error());
  Result<state::ProfileUpdate> up = state::ImportProfileContent(
      *parts_->store_, name, region, tags, content, frontend->first, frontend->second, owner);
  if (!up) return Fail(up.error());
  syncStateFromStoreBestEffort();
  Log("INFO", Sprintf("imported profile=%s protocol=%s", up->Profile.ID, up->Profile.Protocol));
  return std::move(up->Profile);
}

Result<state::Profile> Service::UpdateProfileMetadata(std::string_view name,
                                                      std::string_view region,
                                                      const std::vector<std::string>& tags,
                                                      std::string_view ref,
                                                      const std::optional<std::string>& version,
                                                      const state::ProfileAccessFunc& may_edit) {
  const std::string trimmed = unicode::TrimSpace(ref);
  Result<state::ProfileUpdate> up =
      state::UpdateProfileMetadata(*parts_->store_, trimmed, name, region, tags, version, may_edit);
  if (!up) return Fail(up.error());
  syncStateFromStoreBestEffort();
  return std::move(up->Profile);
}

Result<state::Profile> Service::UpdateProfileContent(const Context& ctx,
                                                     const state::ProfileAccessFunc& may_edit,
                                                     const ProfileContentUpdate& req) {
  std::unique_lock command = parts_->runtime_commands_.tryLock();
  if (!command.owns_lock()) {
    return Fail(
        errors::Errorf("%w: wait for the current connection operation before updating a profile",
                       ErrInvalidInput));
  }
  auto frontend = defaultSOCKS5Frontend();
  if (!frontend) return Fail(frontend.error());
  Result<state::Profile> saved = state::saveEditableProfile(
      ctx, *parts_->store_, req.Profile, req.Revision, req.Name, req.Region, req.Tags, req.Content,
      frontend->first, frontend->second, may_edit, state::syncProfileDirectory);
  if (!saved) return Fail(saved.error());
  syncStateFromStoreBestEffort();
  return saved;
}

Result<state::Profile> Service::deleteProfile(const Context& ctx, std::string_view ref,
                                              bool id_only,
                                              const state::ProfileAccessFunc& may_edit) {
  std::unique_lock command = parts_->runtime_commands_.tryLock();
  if (!command.owns_lock()) {
    return Fail(
        errors::Errorf("%w: wait for the current connection operation before deleting a profile",
                       ErrInvalidInput));
  }
  syncStateFromStoreBestEffort();
  std::optional<state::Profile> found;
  bool connected = false;
  {
    std::shared_lock lk(parts_->mu_);
    const std::string trimmed = unicode::TrimSpace(ref);
    if (const state::Profile* p = findProfile(parts_->state_->st(), trimmed, id_only)) {
      found = *p;
      connected = parts_->runtime_slot_.runtimeLocked() &&
                  parts_->runtime_slot_.runtimeLocked()->profileID == p->ID;
    }
  }
  if (connected) {
    return Fail(errors::Errorf("%w: disconnect this profile before deleting it", ErrInvalidInput));
  }
  if (!found) return Fail(errors::Errorf("%w: profile not found", ErrNotFound));
  if (Error e = ctx.Err()) return Fail(e);
  Result<state::ProfileUpdate> up =
      state::deleteProfile(ctx, *parts_->store_, found->ID, true, may_edit);
  if (!up) return Fail(up.error());
  syncStateFromStoreBestEffort();
  Log("INFO", "deleted profile=" + up->Profile.ID);
  return std::move(up->Profile);
}

Result<std::pair<std::string, int>> Service::defaultSOCKS5Frontend() {
  syncStateFromStoreBestEffort();
  std::vector<state::Listener> listeners = stateSnapshot()->ProxyListeners;
  return state::defaultSOCKS5Frontend(listeners);
}

}  // namespace velto::control
