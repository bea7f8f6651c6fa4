// The catalog, profile, connection and account routes.
#include "control/client/calls.h"

#include "control/client/route_call.h"

namespace velto::control::client {

using detail::With;
using detail::WithEmpty;
using detail::Without;

RouteCall<state::NodesResponse> nodeCalls::Nodes(Context ctx) {
  return Without<state::NodesResponse>(*c_, std::move(ctx), "GET", "/v1/nodes");
}
RouteCall<state::CatalogGroupsResponse> nodeCalls::NodeGroups(Context ctx) {
  return Without<state::CatalogGroupsResponse>(*c_, std::move(ctx), "GET", "/v1/nodes/groups");
}
RouteCall<state::CatalogGroupMatch> nodeCalls::ShowNodeGroup(Context ctx, std::string group) {
  api::nodeGroupRequest req{std::move(group)};
  return With<state::CatalogGroupMatch>(*c_, std::move(ctx), "POST", "/v1/nodes/groups/show",
                                        std::move(req));
}
RouteCall<state::NodesResponse> nodeCalls::RefreshNodes(Context ctx) {
  return WithEmpty<state::NodesResponse>(*c_, std::move(ctx), "POST", "/v1/nodes/refresh");
}
RouteCall<state::DaemonStatus> nodeCalls::SelectNode(Context ctx, std::string node) {
  api::nodeSelectionRequest req{std::move(node)};
  return With<state::DaemonStatus>(*c_, std::move(ctx), "POST", "/v1/nodes/select", std::move(req));
}

RouteCall<state::ProfilesResponse> profileCalls::Profiles(Context ctx) {
  return Without<state::ProfilesResponse>(*c_, std::move(ctx), "GET", "/v1/profiles");
}
RouteCall<state::Profile> profileCalls::ImportProfile(Context ctx, api::profileRequest req) {
  return With<state::Profile>(*c_, std::move(ctx), "POST", "/v1/profiles/import", std::move(req));
}
RouteCall<state::Profile> profileCalls::ShowProfile(Context ctx, api::profileRequest req) {
  return With<state::Profile>(*c_, std::move(ctx), "POST", "/v1/profiles/show", std::move(req));
}
RouteCall<state::DaemonStatus> profileCalls::SelectProfile(Context ctx, api::profileRequest req) {
  return With<state::DaemonStatus>(*c_, std::move(ctx), "POST", "/v1/profiles/select",
                                   std::move(req));
}
RouteCall<state::Profile> profileCalls::DeleteProfile(Context ctx, api::profileRequest req) {
  return With<state::Profile>(*c_, std::move(ctx), "POST", "/v1/profiles/delete", std::move(req));
}

namespace {
RouteCall<state::DaemonStatus> connectWith(Client& c, Context ctx, api::connectRequest req) {
  return With<state::DaemonStatus>(c, std::move(ctx), "POST", "/v1/connect", std::move(req));
}
}  // namespace

RouteCall<state::DaemonStatus> connectionCalls::ConnectDefault(Context ctx) {
  api::connectRequest req;
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::ConnectNode(Context ctx, std::string node) {
  api::connectRequest req;
  req.Node = std::move(node);
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::ConnectSelector(Context ctx, std::string selector) {
  api::connectRequest req;
  req.Selector = std::move(selector);
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::ConnectProfile(Context ctx, std::string profile) {
  api::connectRequest req;
  req.Profile = std::move(profile);
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::ConnectConfig(Context ctx, std::string path,
                                                              std::string type) {
  api::connectRequest req;
  req.ConfigPath = std::move(path);
  req.Type = std::move(type);
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::ConnectGroup(Context ctx, std::string group) {
  api::connectRequest req;
  req.Group = std::move(group);
  req.Smart = true;
  return connectWith(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::DaemonStatus> connectionCalls::Disconnect(Context ctx) {
  return WithEmpty<state::DaemonStatus>(*c_, std::move(ctx), "POST", "/v1/disconnect");
}

RouteCall<state::DaemonStatus> accountCalls::Login(Context ctx, std::string username,
                                                   std::string password, bool remember_me) {
  api::loginRequest req{std::move(username), std::move(password), remember_me};
  return With<state::DaemonStatus>(*c_, std::move(ctx), "POST", "/v1/session/login",
                                   std::move(req));
}
RouteCall<state::DaemonStatus> accountCalls::Logout(Context ctx) {
  return WithEmpty<state::DaemonStatus>(*c_, std::move(ctx), "POST", "/v1/session/logout");
}
RouteCall<state::UserInfo> accountCalls::User(Context ctx) {
  return Without<state::UserInfo>(*c_, std::move(ctx), "GET", "/v1/user");
}

}  // namespace velto::control::client
