// The "profile" command: lists, imports, shows, selects and deletes imported local profiles,
// through the daemon, or on the state file and the profile store when no daemon answers and the
// state file may stand in for it.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/help.h"
#include "base/sentinels.h"
#include "state/profile_store.h"

namespace velto::app {

namespace {

// The command line without a daemon acts on its own user's store.
bool ownStore(std::string_view) { return true; }

// The first profile whose ID is the reference, else the first whose name is.
Result<state::Profile> findProfile(const std::vector<state::Profile>& profiles,
                                   std::string_view reference) {
  for (const state::Profile& p : profiles) {
    if (p.ID == reference) return p;
  }
  for (const state::Profile& p : profiles) {
    if (p.Name == reference) return p;
  }
  return Fail(errors::Errorf("%w: profile %q not found", ErrNotFound, reference));
}

struct selectedProfileRecord {
  std::optional<state::Profile> SelectedProfile;
  static constexpr auto kFields = std::tuple{
      json::Field{"selected_profile", &selectedProfileRecord::SelectedProfile, json::Always}};
};

Result<state::ProfilesResponse> profilesSnapshot(App& app, const Context& ctx) {
  return daemonFirst(
      app, [&](control::client::Client& c) { return c.profiles().Profiles(ctx); },
      [&]() -> Result<state::ProfilesResponse> {
        auto st = app.store().Load();
        if (!st) return Fail(st.error());
        state::ProfilesResponse r;
        r.Profiles = st->Profiles;
        for (const state::Profile& p : st->Profiles) {
          if (p.ID == st->SelectedProfileID) {
            r.Selected = p;
            break;
          }
        }
        return r;
      });
}

Result<state::Profile> importProfile(App& app, const Context& ctx, std::string_view typed) {
  auto path = resolveLocalFilePath("profile path", typed);
  if (!path) return Fail(path.error());
  return daemonFirst(
      app,
      [&](control::client::Client& c) { return c.profiles().ImportProfile(ctx, {.Path = *path}); },
      [&]() -> Result<state::Profile> {
        auto update = state::ImportProfile(app.store(), *path, "");
        if (!update) return Fail(update.error());
        return update->Profile;
      });
}

Result<state::Profile> showProfile(App& app, const Context& ctx, const std::string& ref) {
  return daemonFirst(
      app,
      [&](control::client::Client& c) { return c.profiles().ShowProfile(ctx, {.Profile = ref}); },
      [&]() -> Result<state::Profile> {
        auto st = app.store().Load();
        if (!st) return Fail(st.error());
        return findProfile(st->Profiles, ref);
      });
}

Result<state::DaemonStatus> selectProfile(App& app, const Context& ctx, const std::string& ref) {
  return daemonFirst(
      app,
      [&](control::client::Client& c) { return c.profiles().SelectProfile(ctx, {.Profile = ref}); },
      [&]() -> Result<state::DaemonStatus> {
        auto updated = app.store().Update([&](state::PersistentState& st) -> Status {
          auto p = findProfile(st.Profiles, ref);
          if (!p) return Fail(p.error());
          st.SelectedProfileID = p->ID;
          st.SelectedNodeID.clear();
          st.LastConnect = {.Kind = "profile", .Value = p->ID};
          return {};
        });
        if (!updated) return Fail(updated.error());
        return app.stoppedStatus(*updated);
      });
}

Result<state::Profile> deleteProfile(App& app, const Context& ctx, const std::string& ref) {
  return daemonFirst(
      app,
      [&](control::client::Client& c) { return c.profiles().DeleteProfile(ctx, {.Profile = ref}); },
      [&]() -> Result<state::Profile> {
        auto update = state::deleteProfile(ctx, app.store(), ref, false, ownStore);
        if (!update) return Fail(update.error());
        return update->Profile;
      });
}

}  // namespace

Status App::runProfiles(const Context& ctx, const std::vector<std::string>& words) {
  auto subToken = [&] { return !words.empty() && !words[0].empty() && !words[0].starts_with("-"); };
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"profile"};
    if (subToken()) topic.push_back(words[0]);
    if (!canonicalHelpTopic(topic)) topic.resize(1);
    return runHelp(topic, invocationInteractive_);
  }
  std::string sub = "list";
  std::vector<std::string> rest = words;
  if (subToken()) {
    auto resolved = resolveSubcommandToken(words, "profile", profileSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  if (sub != "list" && sub != "import" && sub != "show" && sub != "current" && sub != "select" &&
      sub != "delete") {
    return Fail(usageError("unknown profile subcommand %q", sub));
  }
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(rest); !st) return Fail(usageError("profile %s: %v", sub, st.error()));
  const std::vector<std::string>& args = fs.Args();
  BlockWriter w(stdout_);
  auto printProfile = [&](const std::optional<state::Profile>& p) -> Status {
    if (json) {
      if (Status st = writeJSON(w, p); !st) return st;
    } else if (p) {
      writeProfileText(w, *p);
    } else {
      (void)w.Write("selected_profile: <none>\n");
    }
    return w.Flush();
  };

  if (sub == "list") {
    auto snap = profilesSnapshot(*this, ctx);
    if (!snap) return Fail(mapError(snap.error()));
    if (json) {
      if (Status st = writeJSON(w, *snap); !st) return st;
    } else {
      writeProfilesText(w, snap->Profiles, snap->Selected ? &*snap->Selected : nullptr);
    }
    return w.Flush();
  }
  if (sub == "current") {
    auto status = currentStatus(ctx);
    if (!status) return Fail(mapError(status.error()));
    if (json) {
      if (Status st = writeJSON(w, selectedProfileRecord{status->SelectedProfile}); !st) return st;
      return w.Flush();
    }
    return printProfile(status->SelectedProfile);
  }
  if (args.size() != 1) {
    std::string arg = sub == "import" ? "<file>" : "<id|name>";
    return Fail(usageError("%s\nmissing required argument: %s",
                           commandUsage("profile " + sub, invocationInteractive_), arg));
  }
  if (sub == "select") {
    auto status = selectProfile(*this, ctx, args[0]);
    if (!status) return Fail(mapError(status.error()));
    return printProfile(status->SelectedProfile);
  }
  Result<state::Profile> p = sub == "import" ? importProfile(*this, ctx, args[0])
                             : sub == "show" ? showProfile(*this, ctx, args[0])
                                             : deleteProfile(*this, ctx, args[0]);
  if (!p) return Fail(mapError(p.error()));
  return printProfile(*p);
}

}  // namespace velto::app
