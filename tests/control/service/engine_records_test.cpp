// The engines' records and the state records the service publishes are twins copied field by field
// in declaration order: each fill below names every field once and is run on both twins, so a
// field that sits at another place in one of them lands under another key and the JSON differs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/field_copy.h"
#include "base/json.h"
#include "config/split_dns.h"
#include "engine/interfaces/records.h"
#include "state/diagnostics.h"
#include "state/killswitch.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "state/trace.h"

namespace velto::control {
namespace {

using Texts = std::vector<std::string>;

// State and Engine are named by the caller and Fill is deduced. Fill has to be a generic lambda,
// since it is called once with each type. Just the State side is turned into JSON, so an Engine
// record needs no encoder of its own.
template <typename State, typename Engine, typename Fill>
void expectSameRecord(Fill fill) {
  Engine given;
  fill(given);
  State want;
  fill(want);
  // Were Routes and PrimaryRoutes swapped in one twin, the copied record would show
  // "PrimaryRoutes" under the key of Routes, while the directly filled one shows "Routes".
  EXPECT_EQ(json::Marshal(fieldcopy::As<State>(given)), json::Marshal(want));
  // And back: the engine's twin of the published record holds the same values.
  EXPECT_EQ(json::Marshal(fieldcopy::As<State>(fieldcopy::As<Engine>(want))), json::Marshal(want));
}

// A new field has to go into both twins at the same place and into the fill here. A field that the
// fill leaves out keeps its default on both sides and compares equal wherever it sits.
TEST(EngineRecords, EachFieldLandsUnderItsOwnKey) {
  // Texts and lists carry the name of their own field, so a failing comparison shows at once which
  // value went where.
  expectSameRecord<state::NetworkConfigStatus, engine::NetworkConfigStatus>([](auto& r) {
    r.Active = true;
    r.Interface = "Interface";
    // Integers have no name to carry, so they count up within the record: MTU is 1 and the three
    // revert counts are 2, 3 and 4. Two equal numbers would hide a swap.
    r.MTU = 1;
    r.Addresses = Texts{"Addresses"};
    r.PrimaryInterface = "PrimaryInterface";
    r.PrimaryFamilies = Texts{"PrimaryFamilies"};
    r.PrimaryRoutes = Texts{"PrimaryRoutes"};
    r.Routes = Texts{"Routes"};
    r.RouteMissing = Texts{"RouteMissing"};
    r.ScopedRoutes = Texts{"ScopedRoutes"};
    r.ScopedRouteMissing = Texts{"ScopedRouteMissing"};
    r.BypassRoutes = Texts{"BypassRoutes"};
    r.ResolvedEndpoints = Texts{"ResolvedEndpoints"};
    r.DNSServers = Texts{"DNSServers"};
    r.DNSSearchDomains = Texts{"DNSSearchDomains"};
    r.DNSMatchDomains = Texts{"DNSMatchDomains"};
    r.DNSPath = "DNSPath";
    r.DNSActive = true;
    r.DNSTargets = Texts{"DNSTargets"};
    r.SnapshotPath = "SnapshotPath";
    r.RevertCommands = 2;
    r.BypassReverts = 3;
    r.DNSReverts = 4;
  });
  expectSameRecord<state::SplitPolicyStatus, engine::SplitPolicyStatus>([](auto& r) {
    r.Enabled = true;
    r.Policy = "Policy";
    r.Region = "Region";
    r.SourceRegion = "SourceRegion";
    r.DefaultRoute = "DefaultRoute";
    r.DirectRegions = Texts{"DirectRegions"};
    r.ProxyRegions = Texts{"ProxyRegions"};
    r.GFWList = true;
    r.LANRouting = "LANRouting";
    r.CustomRules = true;
    r.ShortCommand = "ShortCommand";
    r.FullCommand = "FullCommand";
    r.DNSPolicy = "DNSPolicy";
    r.AutoCNDefault = true;
    r.LocalDNS = Texts{"LocalDNS"};
    r.LocalDNSSource = "LocalDNSSource";
    r.Rules.Dir = "Dir";
    r.Rules.CustomProxyFile = "CustomProxyFile";
    r.Rules.CustomDirectFile = "CustomDirectFile";
    r.Rules.CustomBlockFile = "CustomBlockFile";
    r.Rules.Builtin = Texts{"Builtin"};
    r.Rules.EmptyZones = Texts{"EmptyZones"};
    // The count runs on through the nested records, from 1 to 4 here, 5 to 8 in RouteHints and 9
    // to 13 in FakeIP, so a number that crosses from one nested record into another is noticed
    // too.
    r.Rules.CustomRules = 1;
    r.Rules.BuiltinRules = 2;
    r.Rules.HardBlockRules = 3;
    r.Rules.SoftBlockRules = 4;
    // C++20 wants designated initializers in declaration order, so this one line also holds both
    // twins to the same order of these four.
    r.RouteHints = {.Entries = 5, .DomainEntries = 6, .AmbiguousCount = 7, .OverflowCount = 8};
    // FakeIP starts out absent. It must be created before its fields are set, and left absent its
    // fields would go unchecked.
    r.FakeIP.emplace();
    r.FakeIP->Persistence = "Persistence";
    r.FakeIP->PersistenceError = "PersistenceError";
    r.FakeIP->Source = "Source";
    r.FakeIP->V4Pool = "V4Pool";
    r.FakeIP->V6Pool = "V6Pool";
    r.FakeIP->Enabled = true;
    r.FakeIP->Entries = 9;
    r.FakeIP->Questions = 10;
    r.FakeIP->Capacity = 11;
    r.FakeIP->EvictedCount = 12;
    r.FakeIP->MissingPoolCount = 13;
  });
  // The fields here are all texts, so any two could change places and still compile. The distinct
  // values are what tells them apart.
  expectSameRecord<state::TraceDecision, engine::TraceDecision>([](auto& r) {
    r.Target = "Target";
    r.Route = "Route";
    r.MatchedRoute = "MatchedRoute";
    r.RouteFallback = "RouteFallback";
    r.RouteSource = "RouteSource";
    r.RouteRule = "RouteRule";
    r.RouteInput = "RouteInput";
    r.DNSAction = "DNSAction";
    r.RuntimeState = "RuntimeState";
    r.RuntimeKind = "RuntimeKind";
    r.LiveRouteInterface = "LiveRouteInterface";
    r.SelectedNodeID = "SelectedNodeID";
    r.ConnectedNodeID = "ConnectedNodeID";
    r.TunnelStrategy = "TunnelStrategy";
  });
  expectSameRecord<state::DNSLockdownStatus, engine::DNSLockdownStatus>([](auto& r) {
    r.State = "State";
    r.Resolver = "Resolver";
    r.Guard = "Guard";
    r.IPv4 = "IPv4";
    r.IPv6 = "IPv6";
    r.Message = "Message";
  });
  expectSameRecord<state::VPNRepairResult, engine::VPNRepairResult>([](auto& r) {
    r.Result = "Result";
    r.Reason = "Reason";
    r.Desired = "Desired";
    r.Actual = "Actual";
    r.Hint = "Hint";
    r.DNS.emplace();
    // The outer record has a Result too. The nested one gets a text of its own so that a mix-up
    // between the two levels shows.
    r.DNS->Result = "DNSResult";
    r.DNS->TransportsReset = 1;
    r.DNS->InflightInterrupted = 2;
  });
  expectSameRecord<state::KillSwitchStatus, engine::KillSwitchStatus>([](auto& r) {
    r.Enabled = true;
    r.Mode = "Mode";
    r.Guard = "Guard";
    r.Platform = "Platform";
    r.BlockMode = "BlockMode";
    r.AllowLAN = true;
    r.LANPolicy = "LANPolicy";
    r.LANDiscovery = Texts{"LANDiscovery"};
    r.LastError = "LastError";
  });
  // Shares names with KillSwitchStatus above but is a separate pair with its own field order, so
  // it needs its own fill.
  expectSameRecord<state::KillSwitchState, engine::KillSwitchState>([](auto& r) {
    r.Enabled = true;
    r.Mode = "Mode";
    r.AllowLAN = true;
    r.LANPolicy = "LANPolicy";
    r.LANDiscovery = Texts{"LANDiscovery"};
    // A fixed time, because the fill runs twice and two readings of a clock could differ.
    r.UpdatedAt = Time::FromUnix(1700000000);
  });
  expectSameRecord<state::Listener, engine::Listener>([](auto& r) {
    r.Name = "Name";
    r.Scheme = "Scheme";
    r.Address = "Address";
  });
  // The one pair here whose State side comes from config and not from state.
  expectSameRecord<config::SplitDNSConfig, engine::SplitDNSConfig>([](auto& r) {
    r.Policy = "Policy";
    r.LocalDirectDNS = Texts{"LocalDirectDNS"};
    r.FakeIPEnabled = false;
  });
}

}  // namespace
}  // namespace velto::control
