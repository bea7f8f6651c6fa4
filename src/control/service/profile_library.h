// The selection (a node or a profile) and the profile library: list, show, import, edit, delete.
// Selections are single store updates. Content updates and deletions never wait for a connection
// command: they refuse to run beside one, and hold the runtime command lock so that no connect
// starts the profile meanwhile. It owns no state and no lock of its own: the store's update is its
// write, the runtime command lock (its parent's) its guard against a connect, the published state
// what it reads; each change is published and logged through its parent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/service/profile_update.h"
#include "control/runtime/runtime_command_lock.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/profile_store.h"

namespace velto::control {

class profileLibrary {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual state::Store& profileStore() = 0;
    virtual runtimeCommandLock& profileCommands() = 0;
    // The published state; with sync, read again from the store first.
    virtual std::shared_ptr<const state::PersistentState> profileState(bool sync) = 0;
    virtual void publishProfileState(state::PersistentState st) = 0;
    // The profile that ref names (by ID only with id_only, else by ID then name) and whether the
    // connected runtime runs it, read together under the service's state lock.
    virtual std::pair<std::optional<state::Profile>, bool> profileAndConnected(std::string_view ref,
                                                                               bool id_only) = 0;
    virtual state::DaemonStatus profileLiveStatus() = 0;
    virtual void logProfile(std::string_view level, std::string_view message) = 0;
  };

  explicit profileLibrary(Parent& parent) : parent_(parent) {}
  profileLibrary(const profileLibrary&) = delete;
  profileLibrary& operator=(const profileLibrary&) = delete;

  // The first catalog node whose ID or, failing that for the same node, name is `ref`; stored as
  // the selection and the last-connect target, clearing a selected profile.
  Result<state::DaemonStatus> SelectNode(std::string_view ref);
  // The profile whose ID is `ref`, else the first whose name is; clears a selected node.
  Result<state::DaemonStatus> SelectProfile(std::string_view ref);

  // Every profile and the selected one, after a reload from the store.
  state::ProfilesResponse List();
  // From the published state, with no reload.
  Result<state::Profile> Show(std::string_view ref);
  // A profile file the control API read with its caller's rights: `path` only names it and
  // tells its format, `owner` (the caller's SID) becomes its owner. The service never opens a
  // path a caller names.
  Result<state::Profile> Import(std::string_view owner, std::string_view path,
                                std::string_view content);
  Result<state::Profile> ImportContent(std::string_view owner, std::string_view name,
                                       std::string_view region,
                                       const std::vector<std::string>& tags,
                                       std::string_view content);
  Result<state::Profile> UpdateMetadata(std::string_view name, std::string_view region,
                                        const std::vector<std::string>& tags, std::string_view ref,
                                        const std::optional<std::string>& version,
                                        const state::ProfileAccessFunc& may_edit);
  // Fails at once, without waiting, while a connection command holds the runtime command lock.
  Result<state::Profile> UpdateContent(const Context& ctx, const state::ProfileAccessFunc& may_edit,
                                       const profileContentUpdate& req);
  // Fails at once while a connection command runs, and refuses the profile of the running
  // connection.
  Result<state::Profile> Delete(const Context& ctx, std::string_view ref, bool id_only,
                                const state::ProfileAccessFunc& may_edit);
  // Host and port of the local SOCKS5 listener a profile's configuration is built against.
  Result<std::pair<std::string, int>> defaultSOCKS5Frontend();

 private:
  void publishSaved(state::PersistentState st);

  Parent& parent_;
};

}  // namespace velto::control
