// The operation records' JSON (byte for byte, and stable through a decode), the family parser,
// the kernel's errno as the Windows codes callers test, and which revert errors may be passed
// over.
#include "engine/packetnet/operations.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "platform/machine/winerror.h"

namespace velto::packetnet {
namespace {

// Checks operation records against literal JSON, decodes that JSON and demands both the same
// record and the same bytes again, then wraps a decoded operation in a snapshot's revert list and
// repeats the trip. The remaining tests cover the step before and the step after: how a netlink
// errno becomes a Windows code, and how a revert error is searched for the codes that mean the
// object is already gone. The two halves meet in codes 2 and 1168, which the errno mapping
// produces and the revert check accepts. The small address helpers dereference the parse result
// unchecked, so they may only be given literals that parse.
netaddr::Prefix opPrefix(std::string_view s) { return *netaddr::ParsePrefix(s); }
netaddr::IPText opAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

TEST(WindowsOperationJSON, ByteForByteAndStableThroughADecode) {
  windowsOperation route{.Kind = "delete_route"};
  route.Route.Target = opPrefix("203.0.113.7/32");
  route.Route.InterfaceIndex = 2;
  route.Route.Gateway = opAddr("10.99.0.2");

  windowsOperation metric{.Kind = "set_metric", .Family = "ipv4"};
  metric.Interface = {.Alias = "velto0", .Index = 7};
  metric.Metric.Automatic = true;

  windowsOperation mapped{.Kind = "set_dns", .Family = "ipv6"};
  mapped.Interface.Alias = "velto0";
  mapped.DNS.Servers = {opAddr("::ffff:192.0.2.1"), opAddr("fe80::1%eth0")};
  mapped.DNS.SearchDomains = {"corp.example"};

  // An on-link route has no gateway, so that key is left out. A GUID with any field set is written
  // whole, zero Data2 and Data3 included, with Data4 as an array of eight numbers; the records
  // above with an interface but no GUID carry no guid key.
  windowsOperation onlink{.Kind = "replace_route"};
  onlink.Route.Target = opPrefix("::/1");
  onlink.Route.Interface = {.Alias = "velto0", .LUID = 9, .Index = 7};
  onlink.Route.Interface.GUID.Data1 = 1;
  onlink.Route.Interface.GUID.Data4[7] = 255;

  windowsOperation address{.Kind = "add_address", .MTU = 1420};
  address.Interface.Alias = "velto0";
  address.Prefix = opPrefix("10.99.0.2/24");

  struct Case {
    const char* where;
    windowsOperation op;
    std::string json;
  } cases[] = {
      {"delete_route", route,
       R"({"kind":"delete_route","route":{"target":"203.0.113.7/32","interface_index":2,"gateway":"10.99.0.2"}})"},
      {"set_metric", metric,
       R"({"kind":"set_metric","interface":{"alias":"velto0","index":7},"family":"ipv4","metric":{"automatic":true}})"},
      {"mapped and zoned servers", mapped,
       R"({"kind":"set_dns","interface":{"alias":"velto0"},"family":"ipv6","dns":{"servers":["::ffff:192.0.2.1","fe80::1%eth0"],"search_domains":["corp.example"]}})"},
      {"route on an interface with a GUID", onlink,
       R"({"kind":"replace_route","route":{"target":"::/1","interface":{"alias":"velto0","luid":9,"index":7,"guid":{"Data1":1,"Data2":0,"Data3":0,"Data4":[0,0,0,0,0,0,0,255]}}}})"},
      {"prefix kept as written", address,
       R"({"kind":"add_address","interface":{"alias":"velto0"},"prefix":"10.99.0.2/24","mtu":1420})"},
      {"empty kind", windowsOperation{}, R"({"kind":""})"},
  };
  // Comparing the decoded record as well as the second encoding catches a field that both
  // directions drop. The assertion on the result comes first because the next lines dereference
  // it.
  for (const Case& c : cases) {
    EXPECT_EQ(windowsOperationJSON(c.op), c.json) << c.where;
    Result<windowsOperation> back = decodeWindowsOperation(c.json);
    ASSERT_TRUE(back.has_value()) << c.where << ": " << back.error().Message();
    EXPECT_EQ(*back, c.op) << c.where;
    EXPECT_EQ(windowsOperationJSON(*back), c.json) << c.where;
  }
}

TEST(WindowsOperationJSON, DecodingIgnoresUnknownKeysAndRefusesBadAddresses) {
  // Unknown keys are dropped at the top level (future) and inside the route (extra), so encoding
  // again yields only the known fields.
  Result<windowsOperation> op = decodeWindowsOperation(
      R"({"kind":"delete_route","future":{"x":[1,2]},"route":{"target":"203.0.113.7/32","gateway":"","extra":1}})");
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_EQ(windowsOperationJSON(*op),
            R"({"kind":"delete_route","route":{"target":"203.0.113.7/32"}})");

  // Three refusals: a target without a prefix length, a host name where a server address belongs,
  // and a number as the kind. Unknown keys are tolerated, but a known key with a malformed value
  // fails the whole decode.
  EXPECT_FALSE(decodeWindowsOperation(R"({"kind":"delete_route","route":{"target":"10.0.0.1"}})"));
  EXPECT_FALSE(decodeWindowsOperation(R"({"kind":"set_dns","dns":{"servers":["dns.example"]}})"));
  EXPECT_FALSE(decodeWindowsOperation(R"({"kind":7})"));

  windowsNetworkSnapshot s;
  s.Reverts.push_back(*op);
  std::string text = encodeWindowsNetworkSnapshot(s);
  EXPECT_EQ(text, R"({"reverts":[{"kind":"delete_route","route":{"target":"203.0.113.7/32"}}]})");
  Result<windowsNetworkSnapshot> back = decodeWindowsNetworkSnapshot(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Reverts, s.Reverts);
  // Only the start of the message is pinned; what follows the colon is the detail of the parse
  // failure.
  Result<windowsNetworkSnapshot> bad = decodeWindowsNetworkSnapshot("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode windows network snapshot: "));
}

TEST(WindowsParseFamily, ExactLowerCaseOnly) {
  EXPECT_EQ(windowsParseFamily("ipv4").value(), 4);
  EXPECT_EQ(windowsParseFamily("ipv6").value(), 6);
  // The match is exact, without case folding or numeric aliases, and the message quotes the input
  // as given.
  for (const char* bad : {"IPV4", "", "ipv5", "4"}) {
    Result<AddressFamily> f = windowsParseFamily(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().Message(),
              std::string("unsupported windows address family \"") + bad + "\"");
  }
}

TEST(WindowsErrorFromErrno, TheCodesCallersTest) {
  // The same errno can map differently by direction: ENOENT becomes 1168 while deleting, yet stays
  // an errno error otherwise. ENODEV becomes 2 both ways.
  struct Case {
    int errnum;
    bool deleting;
    uint32_t code;  // 0: stays an errno error
  } cases[] = {
      {ESRCH, true, 1168},   {ENOENT, true, 1168}, {EADDRNOTAVAIL, true, 1168},
      {ENOENT, false, 0},    {ENODEV, false, 2},   {ENODEV, true, 2},
      {EEXIST, false, 5010}, {EINVAL, false, 87},  {EPERM, false, 0},
  };
  for (const Case& c : cases) {
    std::string where = "errno " + std::to_string(c.errnum) + (c.deleting ? " delete" : "");
    Error raw = Error::FromCode(std::error_code(c.errnum, std::generic_category()), "netlink");
    Error err = windowsErrorFromNetlink(raw, c.deleting);
    // An unmapped errno must pass through unchanged, so callers can still read the original
    // number: EPERM in, EPERM out.
    if (c.code == 0) {
      EXPECT_EQ(err, raw) << where;
      EXPECT_EQ(errors::CodeOf(err).value(), c.errnum) << where;
      continue;
    }
    const platform::WindowsError* w = errors::As<platform::WindowsError>(err);
    ASSERT_NE(w, nullptr) << where;
    EXPECT_EQ(w->code, c.code) << where;
  }
  EXPECT_EQ(platform::WinErr(5010).Message(), "the object already exists (Windows error 5010)");
  // 4312 needs wording distinct from 1168, because the revert check treats the two differently:
  // 1168 may be passed over, 4312 may not.
  EXPECT_NE(platform::WinErr(4312).Message(), platform::WinErr(1168).Message());
}

// The search follows wrapped errors and every branch of a joined one, so a leading 87 does not
// hide a 2 behind it. It goes by code and not by text: a plain message that says "Windows error 2"
// does not count, nor does the absence of an error.
TEST(IsIgnorableWindowsRevertError, FindsNotFoundAnywhereInTheChain) {
  Error two = platform::WinErr(platform::kErrorFileNotFound);
  struct Case {
    const char* where;
    Error err;
    bool ignorable;
  } cases[] = {
      {"no error", Error(), false},
      {"1168", platform::WinErr(1168), true},
      {"2 inside a message", errors::Errorf("set dns: %w", two), true},
      {"2 behind another code in a joined error",
       errors::Join({platform::WinErr(87), errors::Errorf("delete: %w", two)}), true},
      {"87", platform::WinErr(87), false},
      {"4312", platform::WinErr(4312), false},
      {"plain text naming the code", Error::New("Windows error 2"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isIgnorableWindowsRevertError(c.err), c.ignorable) << c.where;
}

}  // namespace
}  // namespace velto::packetnet
