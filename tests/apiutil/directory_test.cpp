// The base-URL list, the user's base-URL check, the sealed payloads and the API domain directory,
// the last three against the test backend.
#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiutil/base_urls.h"
#include "apiutil/directory.h"
#include "apiutil/frame.h"
#include "apiutil/nodedata.h"
#include "apiutil/settings.h"
#include "base/format.h"
#include "base/worker_group.h"
#include "http/http.h"
#include "sensitive/sensitive.h"
#include "state/store.h"
#include "support/backend_env.h"
#include "support/backend_fixture.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::apiutil {
namespace {

using testing::BackendClientEnv;
using testing::CoLoop;
using testing::TestBackend;

// The backend's seal, written independently of the opener: AES-128-ECB with PKCS#7, base64.
std::string Seal(std::string_view plain, std::string_view key_hex = kNodeDataKeyHex) {
  uint8_t key[16];
  sodium_hex2bin(key, 16, key_hex.data(), key_hex.size(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(n + m);
  std::string b64(sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const uint8_t*>(out.data()),
                    out.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return b64;
}

std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }

// ---- base-URL list ----

TEST(BaseURLListTest, GroupsComeInTheirOrderWithCurrentCandidatesWoven) {
  FakeClock clock;
  const BackendEnv env{
      .clock = clock,
      .builtin = {{"https://p1.test", "https://p2.test"},
                  {"https://f1.test", "https://f2.test", "https://f3.test"}},
      .current_date_base_urls =
          [](Time) {
            return std::vector<std::string>{"https://c1.test", "https://c2.test",
                                            "https://c3.test"};
          },
      .historical_date_base_urls =
          [](Time) {
            return std::vector<std::string>{"https://h1.test", "https://p1.test"};
          },
  };
  state::PersistentState st;
  st.CustomAPIBaseURL = "custom.test/";
  st.APIBaseURL = "https://last.test";
  st.APIDomains = {"https://l1.test", "https://l2.test", "http://plain.example",
                   "http://127.0.0.1:8080"};
  std::vector<std::string> got =
      resolveAPIBaseURLsAtWithShuffle(env, {"https://x.test"}, Time(), nullptr, st);
  const std::vector<std::string> want = {
      "https://x.test", "https://custom.test", "https://last.test", "https://p1.test",
      "https://p2.test", "https://l1.test", "https://l2.test", "https://c1.test",
      // A learned plain-http URL off the loopback would carry the token in the clear: dropped.
      "http://127.0.0.1:8080", "https://f1.test", "https://c2.test", "https://f2.test",
      "https://f3.test", "https://c3.test", "https://h1.test"};
  EXPECT_EQ(got, want);

  // A custom URL equal to a primary one stands once, in the custom place.
  st.CustomAPIBaseURL = "https://p2.test";
  got = resolveAPIBaseURLsAtWithShuffle(env, {}, Time(), nullptr, st);
  EXPECT_EQ(std::count(got.begin(), got.end(), "https://p2.test"), 1);
  EXPECT_EQ(got[0], "https://p2.test");

  // Shuffling never moves the leading groups and never drops an entry.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> shuffled = ResolveAPIBaseURLs(env, {}, st);
    EXPECT_EQ(shuffled[0], "https://p2.test");
    EXPECT_EQ(shuffled[1], "https://last.test");
    EXPECT_EQ(shuffled.size(), got.size());
  }
  EXPECT_EQ(MergeAPIBaseURLs(" https://a.test/ ", {"https://a.test", "", "b.test//"}),
            (std::vector<std::string>{"https://a.test", "b.test"}));
}

// ---- sealed payloads ----

TEST(NodeDataTest, OpensTheBackendSealAndRefusesDamagedText) {
  Result<std::string> ok = DecryptNodeConnectData(Seal(R"({"ss_enabled":true})"));
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_EQ(*ok, R"({"ss_enabled":true})");
  Result<std::string> empty_plain = DecryptNodeConnectData(Seal(""));
  ASSERT_TRUE(empty_plain);
  EXPECT_EQ(*empty_plain, "");

  struct Case {
    std::string text, prefix;
    bool invalid_input;
  };
  const std::vector<Case> bad = {
      {"", "velto invalid input: invalid encrypted node connect payload length", true},
      {"AAAA", "velto invalid input: invalid encrypted node connect payload length", true},
      {"!!!!", "decode node connect base64: ", false},
      {Seal("x", "00112233445566778899aabbccddeeff"), "trim node connect padding: ", false},
  };
  for (const Case& c : bad) {
    Result<std::string> r = DecryptNodeConnectData(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    EXPECT_EQ(errors::Is(r.error(), ErrInvalidInput), c.invalid_input);
  }
}

// ---- directory ----

TEST(DirectoryTest, FreshnessAndSafeEntries) {
  const Time now = Time::FromCivil(2026, 7, 15, 12);
  const Duration day = std::chrono::hours(24);
  EXPECT_FALSE(apiDomainsCDNFresh(Time(), now));
  EXPECT_TRUE(apiDomainsCDNFresh(now.Add(-day), now));
  EXPECT_FALSE(apiDomainsCDNFresh(now.Add(-day - std::chrono::seconds(1)), now));
  EXPECT_TRUE(apiDomainsCDNFresh(now.Add(std::chrono::hours(1)), now));
  EXPECT_FALSE(apiDomainsCDNFresh(now.Add(std::chrono::hours(25)), now));

  for (const char* unsafe : {"localhost", "a.LOCALHOST", "127.0.0.1", "10.0.0.1", "172.16.0.1",
                             "192.168.1.1", "169.254.1.1", "0.0.0.0", "224.0.0.1", "::1", "fe80::1",
                             "fc00::1", "ff02::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(unsafeAPIBaseHost(unsafe)) << unsafe;
  }
  for (const char* safe : {"api.velto.test", "203.0.113.7", "2001:db8::1"}) {
    EXPECT_FALSE(unsafeAPIBaseHost(safe)) << safe;
  }
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://api.velto.test/", "https://api.velto.test"},
      {"HTTPS://api.velto.test:8443/v2", "https://api.velto.test:8443/v2"},
      {"http://api.velto.test", ""},
      {"https://user:pw@api.velto.test", ""},
      {"https://api.velto.test?x=1", ""},
      {"https://api.velto.test#f", ""},
      {"https://10.0.0.1", ""},
      {"https://a.localhost", ""},
      {"api.velto.test", ""},
  };
  for (const auto& [in, want] : urls) {
    auto [got, ok] = normalizeRemoteAPIBaseURL(in);
    EXPECT_EQ(ok, !want.empty()) << in;
    EXPECT_EQ(got, want) << in;
  }
  EXPECT_EQ(mergeRemoteAPIDomains({"https://b.test", "http://c.test"},
                                  {"https://a.test", "http://old.test", "https://b.test/"}),
            (std::vector<std::string>{"https://b.test", "https://a.test"}));
}

TEST(DirectoryTest, ParseKeepsOnlySafeEntries) {
  auto body = [](std::string_view dir) { return Sprintf(R"({"data":"%s","x":1})", Seal(dir)); };
  Result<std::vector<std::string>> mixed = parseAPIDomainsCDNResponse(body(
      R"({"api":["http://a.velto.test","https://10.0.0.1","https://x.localhost","https://ok.velto.test/","https://ok.velto.test"]})"));
  ASSERT_TRUE(mixed) << Msg(mixed.error());
  EXPECT_EQ(*mixed, std::vector<std::string>{"https://ok.velto.test"});

  struct Case {
    std::string body, error;
  };
  const std::vector<Case> bad = {
      {body(R"({"api":["http://a.velto.test","https://10.0.0.1","https://x.localhost"]})"),
       "domain directory has no safe API base URLs"},
      {body(R"({"other":[]})"), "domain directory api group is missing or invalid"},
      {body(R"({"api":null})"), "domain directory api group is missing or invalid"},
      {body(R"({"api":[1]})"), "domain directory api group is missing or invalid"},
      {body(R"(["api"])"), "decode domain directory: "},
      {R"({"data":""})", "decrypt domain directory: "},
      {R"({})", "decrypt domain directory: "},
  };
  for (const Case& c : bad) {
    Result<std::vector<std::string>> r = parseAPIDomainsCDNResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
  Result<std::vector<std::string>> empty = parseAPIDomainsCDNResponse(body(R"({"api":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BaseURLRuleTest, PlainHTTPOnlyForALoopbackHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.velto.test", true},
      {"https://10.0.0.1:8443/v1", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://api.velto.test", false},
      {"http://10.0.0.1", false},
      // Read by the URL library as the host 127.0.0.1 with the rest in the path.
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1.evil.example:80/v1", false},
      {"https://", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(secureAPIBaseURL(url), want) << url;
}

class DirectoryBackendTest : public testing::BackendFixture {
 protected:
  DirectoryBackendTest()
      : BackendFixture({.https_listeners = 2, .seal_key_hex = std::string(kNodeDataKeyHex)}) {}
  void SetUp() override {
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    // The directory fetch walks the two backend base URLs first.
    env_->builtin.primary = {backend_->BaseURL(0), backend_->BaseURL(1)};
  }
  config::Paths Paths() { return testing::StorePathsIn(dir_.path()); }
};

TEST_F(DirectoryBackendTest, RefreshLearnsTheBackendsDirectoryOnceADay) {
  ASSERT_TRUE(store_->Update([](state::PersistentState& st) -> Status {
    st.APIDomains = {"https://kept.velto.test", "http://dropped.velto.test"};
    st.DeviceID = "device-1";
    return {};
  }));
  Status st = loop_.Run(RefreshAPIDomainsCDNIfStale(Context::Background(), *env_, store_.get()));
  ASSERT_TRUE(st) << Msg(st.error());
  Result<state::PersistentState> s = store_->Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->APIDomains, (std::vector<std::string>{backend_->BaseURL(0), backend_->BaseURL(1),
                                                     "https://kept.velto.test"}));
  EXPECT_FALSE(s->APIDomainsCDNUpdatedAt.IsZero());

  auto reqs = backend_->Requests("domains");
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  const testing::BackendRequest& r = (*reqs)[0];
  EXPECT_EQ(r.Header("Product-Identifier"), "VELTO");
  EXPECT_EQ(r.Header("Api-Version"), "v1.0");
  EXPECT_EQ(r.Header("Device-Identifier"), "device-1");
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
  EXPECT_EQ(r.sni, TestBackend::Host(0));

  // Fresh now: no request.
  ASSERT_TRUE(loop_.Run(RefreshAPIDomainsCDNIfStale(Context::Background(), *env_, store_.get())));
  EXPECT_EQ(Count("domains"), 1u);
  EXPECT_EQ(Count("directory"), 0u);
}

TEST_F(DirectoryBackendTest, TheBackendPhaseAsksTheBaseURLsTheEnvironmentNames) {
  ASSERT_TRUE(store_->Update([](state::PersistentState& st) -> Status {
    st.DeviceID = "device-2";
    return {};
  }));
  Result<state::PersistentState> loaded = store_->Load();
  ASSERT_TRUE(loaded);
  BackendEnv env = *env_;
  std::vector<std::string> devices;
  env.directory_base_urls = [&](const BackendEnv&, const state::PersistentState& st) {
    devices.push_back(st.DeviceID);
    return std::vector<std::string>{backend_->BaseURL(1)};
  };
  Result<std::vector<std::string>> got =
      loop_.Run(fetchAPIDomains(Context::Background(), env, *loaded));
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(devices, std::vector<std::string>{"device-2"});
  auto reqs = backend_->Requests("domains");
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0].sni, TestBackend::Host(1));  // not the first built-in base URL
}

TEST_F(DirectoryBackendTest, A4xxEndsTheBackendPhaseAndTheOutsideDirectoryAnswers) {
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"domains": {"status": 404,
      "error": {"code": "004", "message": "no directory here"}}}})"));
  Result<state::PersistentState> loaded = store_->Load();
  ASSERT_TRUE(loaded);
  Result<std::vector<std::string>> got =
      loop_.Run(fetchAPIDomains(Context::Background(), *env_, *loaded));
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(Count("domains"), 1u);  // the second base URL was not asked
  auto dir = backend_->Requests("directory");
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_EQ((*dir)[0].Header("User-Agent"), HTTPFetchUserAgent(*env_));
  EXPECT_EQ((*dir)[0].HeaderCount("Api-Version"), 0u);

  // Both sources failing joins both errors, the backend's first.
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"domains": {"status": 503},
      "directory": {"status": 500}}})"));
  Result<std::vector<std::string>> none =
      loop_.Run(fetchAPIDomains(Context::Background(), *env_, *loaded));
  ASSERT_FALSE(none);
  const std::string m = none.error().Message();
  EXPECT_LT(m.find("domain directory HTTP error"), m.rfind("domain directory HTTP error")) << m;
  EXPECT_EQ(m.find("velto.test"), std::string::npos) << m;

  // A directory address without TLS is refused before anything is sent.
  BackendEnv plain_env = *env_;
  plain_env.directory_url = "http://dir.velto.test/api-domains.json";
  ASSERT_TRUE(backend_->ClearRequests());
  Result<std::vector<std::string>> plain =
      loop_.Run(fetchAPIDomainsCDN(Context::Background(), plain_env));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Message().find("must use https"), std::string::npos);
  EXPECT_EQ(Count("directory"), 0u);
}

TEST_F(DirectoryBackendTest, BodiesUpToTwoMebibytes) {
  // Only the size limit is under test: the time limit is wide, since two mebibytes through the
  // sanitizers on a loaded machine can take seconds.
  http::Client client = NewDirectHTTPClient(*env_, std::chrono::seconds(120));
  auto fetch = [&]() {
    Result<http::Request> req = http::NewRequest("GET", backend_->DirectoryURL());
    return loop_.Run(readAPIDomainsResponse(Context::Background(), client, *req, "dir"));
  };
  ASSERT_TRUE(backend_->SetScript(
      Sprintf(R"({"routes": {"directory": {"pad_to": %d}}})", kMaxDirectoryBody)));
  Result<std::vector<std::string>> exact = fetch();
  ASSERT_TRUE(exact) << Msg(exact.error());
  ASSERT_TRUE(backend_->SetScript(
      Sprintf(R"({"routes": {"directory": {"pad_to": %d}}})", kMaxDirectoryBody + 1)));
  Result<std::vector<std::string>> over = fetch();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "domain directory response too large");
  client.CloseIdleConnections();
}

TEST_F(DirectoryBackendTest, BackgroundRefreshesRunOneAtATimeAndCanBeTurnedOff) {
  {
    BackendEnv off = *env_;
    off.directory_disabled = true;
    WorkerGroup workers;
    APIDomainsRefresh refresh(off, store_.get(), workers, loop_.executor(), nullptr);
    refresh.PrefetchAPIDomainsCDNInBackground(Context::Background());
    workers.Wait();
  }
  EXPECT_EQ(Count("domains"), 0u);
  {
    WorkerGroup workers;
    APIDomainsRefresh refresh(*env_, store_.get(), workers, loop_.executor(), nullptr);
    refresh.PrefetchAPIDomainsCDNInBackground(Context::Background());
    refresh.PrefetchAPIDomainsCDNInBackground(Context::Background());
    workers.Wait();
  }
  EXPECT_EQ(Count("domains"), 1u);
}

// Freshness and the hourly loop follow the environment's clock: a fake one here, so the test
// moves a day's time without waiting for it.
TEST_F(DirectoryBackendTest, TheRefreshAndItsHourlyLoopRunOnTheEnvironmentsClock) {
  FakeClock clock(Time::FromCivil(2026, 7, 15, 12));
  BackendClientEnv env(*backend_, clock);
  env.builtin.primary = {backend_->BaseURL(0), backend_->BaseURL(1)};
  const Time fetched_at = clock.Now().Add(-std::chrono::minutes(23 * 60 + 30));
  ASSERT_TRUE(store_->Update([&](state::PersistentState& st) -> Status {
    st.APIDomainsCDNUpdatedAt = fetched_at;
    return {};
  }));
  ASSERT_TRUE(loop_.Run(RefreshAPIDomainsCDNIfStale(Context::Background(), env, store_.get())));
  EXPECT_EQ(Count("domains"), 0u);  // 23.5 hours old by the fake clock: fresh

  WorkerGroup workers;
  std::vector<std::string> logged;
  std::mutex mu;
  APIDomainsRefresh refresh(env, store_.get(), workers, loop_.executor(),
                            [&](std::string_view level, std::string_view m) {
                              std::lock_guard lock(mu);
                              logged.push_back(std::string(level) + " " + std::string(m));
                            });
  refresh.RunAPIDomainsCDNRefreshLoop(Context::Background());
  ASSERT_TRUE(clock.WaitForTimers(1));  // the loop waits for its first tick
  clock.Advance(std::chrono::hours(1));
  const Time tick = clock.Now();
  // The tick's refresh finds the directory stale and stores it, stamped with the fake time.
  Time stored;
  EXPECT_TRUE(testing::Eventually([&] {
    Result<state::PersistentState> st = store_->Load();
    if (st) stored = st->APIDomainsCDNUpdatedAt;
    return st && stored == tick;
  }));
  EXPECT_EQ(stored, tick);
  EXPECT_EQ(Count("domains"), 1u);
  workers.Cancel();
  workers.Wait();
  std::lock_guard lock(mu);
  EXPECT_TRUE(logged.empty());
}

TEST_F(DirectoryBackendTest, UserEnteredBaseURL) {
  auto validate = [&](std::string url) {
    return loop_.Run(ValidateAPIBaseURL(Context::Background(), *env_, url, "1.0+1", "dev-1"));
  };
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"build_version": [
      {"times": 1, "status": 204}, {"status": 404, "error": {"message": "no"}}]}})"));
  Result<std::string> ok = validate(backend_->BaseURL(0) + "/");
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_EQ(*ok, backend_->BaseURL(0));
  Result<std::string> missing = validate(backend_->BaseURL(0));
  ASSERT_FALSE(missing);
  // The caller's own address, as given: it goes back to the one who typed it.
  EXPECT_EQ(missing.error().Message(),
            Sprintf("velto invalid input: validate api-url %s: status 404", backend_->BaseURL(0)));
  EXPECT_TRUE(errors::Is(missing.error(), ErrInvalidInput));

  const std::vector<std::string> refused = {"", "ftp://api.velto.test", "http://api.velto.test"};
  for (const std::string& u : refused) {
    Result<std::string> r = validate(u);
    ASSERT_FALSE(r) << u;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidInput)) << r.error().Message();
  }
  EXPECT_EQ(Count("build_version"), 2u);  // the refused ones sent nothing
  auto reqs = backend_->Requests("build_version");
  ASSERT_TRUE(reqs);
  EXPECT_EQ((*reqs)[0].Header("Accept-Language"), "en-US");
  EXPECT_EQ((*reqs)[0].HeaderCount("Authorization"), 0u);
}

}  // namespace
}  // namespace velto::apiutil
