/*
 * Checks both directions of the control protocol's errors: businessStatus turns an error into an
 * HTTP status, and ClassifyReply turns a status and reply body back into an error that callers can
 * match with errors::Is. Around that it pins the parsing of versions, protocol words, request ids
 * and JSON bodies, and the exact JSON text of the request and reply records. The tests share no
 * state and compare with literals, so a changed message, key order or omitted field shows up here.
 * The two directions are not mirror images: a version mismatch maps to 500, while a 409 reply is
 * read as a version mismatch.
 */
#include "control/api/api.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/unicode.h"
#include "control/api/records.h"

namespace velto::control::api {
namespace {

// The sentinel is found through any wrapping in the table, so added detail does not change the
// status. The version mismatch and the two daemon errors share 500 with an error that matches no
// sentinel.
TEST(BusinessStatus, EverySentinelAndTheFirstOfTwo) {
  struct Case {
    Error err;
    int status;
  };
  // The sentinel sits two levels down: the inner error adds its detail after it, the outer one
  // puts text in front. The expected status is still 400.
  const Error wrapped_twice =
      errors::Errorf("outer: %w", errors::Errorf("%w: profile is required", ErrInvalidInput));
  // Wraps both invalid input and authentication: the server order puts authentication first.
  const Error two = errors::Errorf("%w and %w", ErrInvalidInput, ErrAuthentication);
  const Case cases[] = {
      {ErrAuthentication, 401},
      {ErrRateLimited, 429},
      {ErrFavoriteLimitReached, 406},
      {ErrInvalidInput, 400},
      {ErrNotFound, 404},
      {errControlRouteNotFound, 404},
      {ErrControlRouteNotImplemented, 501},
      {ErrUpdateRequired, 426},
      {ErrSafetyInvariant, 424},
      {ErrControlVersionMismatch, 500},
      {ErrDaemonUnavailable, 500},
      {ErrControlDaemonAlreadyRunning, 500},
      {Error::New("plain"), 500},
      {wrapped_twice, 400},
      {two, 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(businessStatus(c.err), c.status) << "where: " << c.err.Message();
  }
}

// A caller that tests for ErrNotFound also catches a missing route, while one that tests for
// errControlRouteNotFound can tell it from a missing resource.
TEST(RouteNotFound, WrapsNotFoundWithItsText) {
  EXPECT_TRUE(errors::Is(errControlRouteNotFound, ErrNotFound));
  EXPECT_EQ(errControlRouteNotFound.Message(), "velto resource not found: control route not found");
}

// Every status of the protocol, as a reply body would carry it.
TEST(ClassifyReply, EveryStatus) {
  struct Case {
    int status;
    std::string body;
    const Error* sentinel;  // nullptr: no sentinel
    std::string text;
  };
  // This body does not start with the sentinel's text, so the classifier puts that text in front.
  // A body that already starts with it, as in the 400 case, is not given it twice.
  const std::string mismatch = R"({"error":"control version mismatch: client=2 server=1"})";
  // The body's error text wins when it is JSON and not blank; otherwise the status text fills in,
  // as in "400 Bad Request". For 404 that choice also decides the sentinel: a usable error means a
  // missing resource, while plain text or a blank error means a missing route. 403 is read as an
  // authentication error like 401, and 413 has no sentinel although it is a client error.
  const Case cases[] = {
      {400, R"({"error":"velto invalid input: profile is required"})", &ErrInvalidInput,
       "velto invalid input: profile is required"},
      {400, "not json", &ErrInvalidInput, "velto invalid input: 400 Bad Request"},
      {401, R"({"error":"velto authentication error"})", &ErrAuthentication,
       "velto authentication error"},
      {403, R"({"error":"velto authentication error: caller identity unavailable"})",
       &ErrAuthentication, "velto authentication error: caller identity unavailable"},
      {404, R"({"error":"velto resource not found: profile not found"})", &ErrNotFound,
       "velto resource not found: profile not found"},
      {404, "404 page not found\n", &errControlRouteNotFound,
       "velto resource not found: control route not found: 404 Not Found"},
      {404, R"({"error":"  "})", &errControlRouteNotFound,
       "velto resource not found: control route not found: 404 Not Found"},
      {406, R"({"error":"velto favorite limit reached"})", &ErrFavoriteLimitReached,
       "velto favorite limit reached"},
      {409, mismatch, &ErrControlVersionMismatch,
       "velto control version mismatch: control version mismatch: client=2 server=1"},
      {424, R"({"error":"velto safety invariant failed: guard"})", &ErrSafetyInvariant,
       "velto safety invariant failed: guard"},
      {426, R"({"error":"velto update required"})", &ErrUpdateRequired, "velto update required"},
      {429, R"({"error":"velto request rate limited: wait"})", &ErrRateLimited,
       "velto request rate limited: wait"},
      {501, R"({"error":"daemon-side restart is only supported for unmanaged daemon lifecycle"})",
       &ErrControlRouteNotImplemented,
       "velto control route not implemented: daemon-side restart is only supported for "
       "unmanaged daemon lifecycle"},
      {500, "", nullptr, "control request failed: 500 Internal Server Error"},
      {500, R"({"error":" disk full "})", nullptr, "disk full"},
      {502, "<html>", nullptr, "control request failed: 502 Bad Gateway"},
      {413, R"({"error":"request body is too large"})", nullptr, "request body is too large"},
  };
  // Replies without a sentinel must match none of these. A new sentinel has to be added here too,
  // or a wrong match with it would go unnoticed.
  const Error* all[] = {&ErrInvalidInput,
                        &ErrAuthentication,
                        &ErrNotFound,
                        &ErrFavoriteLimitReached,
                        &ErrControlVersionMismatch,
                        &ErrSafetyInvariant,
                        &ErrUpdateRequired,
                        &ErrRateLimited,
                        &ErrControlRouteNotImplemented,
                        &errControlRouteNotFound};
  for (const Case& c : cases) {
    // StatusText includes the number, which is why the fallback messages read "502 Bad Gateway"
    // and not just the words.
    Error err = ClassifyReply(c.status, StatusText(c.status), c.body);
    std::string where = std::to_string(c.status) + " " + c.body;
    EXPECT_EQ(err.Message(), c.text) << "where: " << where;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.sentinel)) << "where: " << where;
    } else {
      for (const Error* s : all) EXPECT_FALSE(errors::Is(err, *s)) << "where: " << where;
    }
  }
}

TEST(ClassifyReply, BareSentinelTextGivesTheSentinelItself) {
  Error err = ClassifyReply(426, "426 Upgrade Required", R"({"error":"velto update required"})");
  // This compares with the sentinel itself, a stricter test than errors::Is.
  // trimControlErrorPrefix leaves nothing of such a text, so there is no detail to wrap.
  EXPECT_TRUE(err == ErrUpdateRequired);
  // The router's 404 keeps meaning "an older daemon" through the not-found test.
  Error route = ClassifyReply(404, "404 Not Found", "404 page not found\n");
  EXPECT_TRUE(errors::Is(route, errControlRouteNotFound));
  EXPECT_TRUE(errors::Is(route, ErrNotFound));
  // A JSON error in a 404 shows that a handler answered, so the route exists even though the
  // resource does not.
  EXPECT_FALSE(
      errors::Is(ClassifyReply(404, "404 Not Found", R"({"error":"x"})"), errControlRouteNotFound));
}

// The sentinel's text is removed only at the start and only when it ends there or a colon follows.
// "velto invalid inputs" therefore stays whole, and so does a text with the sentinel further on.
TEST(TrimControlErrorPrefix, Cases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"velto invalid input", ""},
      {"  velto invalid input  ", ""},
      {"velto invalid input: bad", "bad"},
      {"velto invalid input:bad", "bad"},
      {"velto invalid inputs", "velto invalid inputs"},
      {"other: velto invalid input", "other: velto invalid input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimControlErrorPrefix(ErrInvalidInput, c.in), c.out) << "where: " << c.in;
  }
}

// A blank version passes, so a client may leave it out. The rest is compared as text after
// trimming, not as a number, which is why "01" and "1.0" fail.
TEST(RequireVersion, Rule) {
  for (std::string_view ok : {"", "  ", "1", " 1 ", "\t1"}) {
    EXPECT_TRUE(requireVersion(ok).has_value()) << "where: [" << ok << "]";
  }
  for (std::string_view bad : {"01", "2", "1.0", " 2 "}) {
    Status st = requireVersion(bad);
    ASSERT_FALSE(st.has_value()) << "where: " << bad;
    // The message shows the trimmed version: " 2 " is reported as client=2.
    EXPECT_EQ(st.error().Message(),
              "control version mismatch: client=" + unicode::TrimSpace(bad) + " server=1");
  }
}

// The result is the normalised word, trimmed and in lower case, and an empty text means "auto".
TEST(ParseConnectProtocol, Words) {
  struct Case {
    std::string text, want;
  } cases[] = {{" WireGuard ", "wireguard"},
               {"", "auto"},
               {"AUTO", "auto"},
               {"veltosocks", "veltosocks"},
               {"VeltoVPN", "veltovpn"}};
  for (const Case& c : cases) {
    Result<std::string> got = ParseConnectProtocol(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want);
  }
  // The message quotes the value as typed, with its leading blank. Because it wraps
  // ErrInvalidInput, businessStatus would give it 400.
  Result<std::string> bad = ParseConnectProtocol(" openvpn");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      R"(velto invalid input: invalid value " openvpn" for --type (want auto|veltosocks|veltovpn|wireguard))");
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidInput));
}

// A bad id gives an empty string instead of an error. The samples break the form in different
// ways: upper case, 32 digits without hyphens, one digit short, a digit where the first hyphen
// belongs, a letter beyond f and a trailing blank. That last one shows that ids are not trimmed,
// unlike versions.
TEST(ControlRequestID, OnlyLowerCaseUUIDs) {
  EXPECT_EQ(controlRequestID("0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b"),
            "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b");
  for (std::string_view bad :
       {"0F8E3B2A-1C4D-4E5F-9A6B-7C8D9E0F1A2B", "12345678901234567890123456789012", "",
        "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2", "0f8e3b2a11c4d-4e5f-9a6b-7c8d9e0f1a2b",
        "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2g", "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b "}) {
    EXPECT_EQ(controlRequestID(bad), "") << "where: " << bad;
  }
}

TEST(DecodeJSONBody, LenientRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string node;  // after a successful decode
    std::string error;
  };
  // A blank body succeeds and leaves the request at its defaults. Keys match in any case, unknown
  // keys are skipped, and text after the first complete value is ignored. A body cut short gets
  // the fixed end-of-input message; for a wrong type or a bad word the empty error field means
  // that just the prefix is checked.
  const Case cases[] = {
      {"", true, "", ""},
      {" \n\t", true, "", ""},
      {"{}", true, "", ""},
      {R"({"node":"n1","unknown":[1,2]})", true, "n1", ""},
      {R"({"NODE":"n2"})", true, "n2", ""},
      {R"({"node":"n3"} trailing garbage {)", true, "n3", ""},
      {"{", false, "", "decode request: unexpected EOF"},
      {R"({"node":"x)", false, "", "decode request: unexpected EOF"},
      {R"({"node":5})", false, "", ""},
      {"nope", false, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps a node decoded earlier from passing as the result of a
    // later body.
    nodeSelectionRequest req;
    Status st = decodeJSONBody(c.body, req);
    EXPECT_EQ(st.has_value(), c.ok) << "where: " << c.body;
    if (st) {
      EXPECT_EQ(req.Node, c.node) << "where: " << c.body;
    } else {
      EXPECT_TRUE(st.error().Message().starts_with("decode request: ")) << "where: " << c.body;
      if (!c.error.empty()) {
        EXPECT_EQ(st.error().Message(), c.error) << "where: " << c.body;
      }
    }
  }
  nodeSelectionRequest req;
  // The required form differs on a blank body, which is now an error. It wraps ErrEOF and says
  // "EOF", so it can be told from the "unexpected EOF" of a truncated body. An empty object is
  // enough to satisfy it.
  Status required = decodeRequiredJSONBody("  ", req);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().Message(), "decode request: EOF");
  EXPECT_TRUE(errors::Is(required.error(), ErrEOF));
  EXPECT_TRUE(decodeRequiredJSONBody("{}", req).has_value());
}

// The embedded fields are merged into the object instead of nested under a key of their own. Their
// order in the output comes from the record, not from the assignments here.
TEST(Records, EmbeddedKeysComeFirstInOneFlatObject) {
  profileUpdateContentRequest r;
  r.Name = "home";
  r.Region = "nl";
  r.Tags = {"a", "b"};
  r.Profile = "p1";
  r.MetadataVersion = "v7";
  r.Content = "[Interface]";
  r.Revision = "abc";
  EXPECT_EQ(json::Marshal(r),
            R"({"name":"home","region":"nl","tags":["a","b"],"profile":"p1",)"
            R"("metadata_version":"v7","content":"[Interface]","revision":"abc"})");
}

// The version is optional: unset drops the key, while set but empty writes "". A plain string
// could not keep the two apart, and the second half checks that decoding preserves the difference.
// The name has no such rule and is written even when empty.
TEST(Records, MetadataVersionEmptyDiffersFromAbsent) {
  profileUpdateMetadataRequest r;
  r.Profile = "p1";
  EXPECT_EQ(json::Marshal(r), R"({"name":"","profile":"p1"})");
  r.MetadataVersion = "";
  EXPECT_EQ(json::Marshal(r), R"({"name":"","profile":"p1","metadata_version":""})");

  profileUpdateMetadataRequest back;
  ASSERT_TRUE(json::Unmarshal(R"({"profile":"p1","metadata_version":""})", back));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(back.MetadataVersion.has_value());
  EXPECT_EQ(*back.MetadataVersion, "");
  profileUpdateMetadataRequest absent;
  ASSERT_TRUE(json::Unmarshal(R"({"profile":"p1"})", absent));
  EXPECT_FALSE(absent.MetadataVersion.has_value());
}

TEST(Records, GoldenReplies) {
  // Nothing is omitted from this reply: unset lists are written as null, unset texts as "", and
  // the nested objects appear in full.
  SystemProxyDesiredResponse unmanaged;
  EXPECT_EQ(json::Marshal(unmanaged),
            R"({"managed":false,"request":{"Mode":"","PacURL":"","Host":"","Port":""},)"
            R"("ownership_hints":{"PACPath":"","PACURLs":null,"HTTPProxyEndpoints":null}})");

  SplitDNSStatusResult dns;
  dns.Path = "/c/split/dns.json";
  dns.Config.Policy = "dual-explicit";
  EXPECT_EQ(json::Marshal(dns),
            R"({"path":"/c/split/dns.json","config":{"policy":"dual-explicit"}})");
  // An untouched effective section is left out of the JSON; setting one flag brings it back with
  // that flag alone.
  dns.Effective.AutoCNDefault = true;
  EXPECT_EQ(json::Marshal(dns), R"({"path":"/c/split/dns.json","config":{"policy":)"
                                R"("dual-explicit"},"effective":{"auto_cn_default":true}})");

  SplitRulesPathResult paths;
  paths.Dir = "/c/split/rules";
  // Inserted as tunnel, direct, block and written as block, direct, tunnel: the keys come out
  // sorted, which keeps the text stable.
  paths.Files = {{"tunnel", "/t"}, {"direct", "/d"}, {"block", "/b"}};
  EXPECT_EQ(json::Marshal(paths),
            R"({"dir":"/c/split/rules","files":{"block":"/b","direct":"/d","tunnel":"/t"}})");

  // "<" in an error reaches the wire as an escape and reads back as itself.
  std::string body = EncodeJSONBody(apiError{"a <b> & c"});
  // EncodeJSONBody ends the text with a newline, which json::Marshal does not add. The ampersand
  // is escaped like the angle brackets.
  EXPECT_EQ(body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  apiError back;
  ASSERT_TRUE(json::Unmarshal(body, back));
  EXPECT_EQ(back.Error, "a <b> & c");
}

// Some requests leave out unset fields and others do not: an empty connect request is "{}", but a
// login always carries its three fields and the kill switch spells out false.
TEST(Records, RequestOmissions) {
  EXPECT_EQ(EncodeJSONBody(connectRequest{}), "{}\n");
  connectRequest group;
  group.Group = "Asia";
  group.Smart = true;
  EXPECT_EQ(json::Marshal(group), R"({"group":"Asia","smart":true})");
  EXPECT_EQ(json::Marshal(loginRequest{}), R"({"username":"","password":"","remember_me":false})");
  EXPECT_EQ(json::Marshal(modeRequest{}), "{}");
  modeRequest split;
  split.Transport = "veltovpn";
  // One flag is enough to make the split_profile object appear; the empty mode request above
  // leaves it out.
  split.SplitProfile.GFWList = true;
  EXPECT_EQ(json::Marshal(split), R"({"transport":"veltovpn","split_profile":{"gfwlist":true}})");
  EXPECT_EQ(json::Marshal(diagnosticLogRequest{.TTLSeconds = 90}), R"({"ttl_seconds":90})");
  EXPECT_EQ(json::Marshal(killSwitchRequest{}), R"({"enabled":false})");
}

}  // namespace
}  // namespace velto::control::api
