/*
 * Exercises the profile store end to end: importing text or a file, reading it for an editor,
 * saving, renaming, deleting, and repairing what a crash leaves behind. A profile lives in two
 * places, a record in the state file and a payload file under "profiles", and the tests keep
 * checking that the two agree. Tests that need a store build one in a temporary directory of their
 * own. Crash and file-size cases run in a second copy of the test program, which a global test
 * environment steers into a child role before the first test.
 */
#include "state/profile_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "state/guard.h"
#include "state/profile_loaders.h"
#include "store_support.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// A role names a job for a spawned copy of this program; the same constant is used to start the
// copy and to recognise it in ProfileChildRoles.
constexpr std::string_view kCrashEditRole = "profile-crash-edit";
constexpr std::string_view kFailedStateWriteRole = "profile-failed-state-write";

std::string Fixture(const std::string& name) {
  return velto::testing::ReadFile(velto::testing::SourceDir() / "tests/state/testdata/profiles" /
                                  name);
}

const ProfileAccessFunc kAnyone = [](std::string_view) { return true; };
// The uid is captured by value because the returned function outlives the argument.
ProfileAccessFunc OwnerIs(std::string uid) {
  return [uid](std::string_view owner) { return owner == uid; };
}

// A missing directory gives the empty set. Entries of every type are listed, so a leftover
// directory or temporary file makes a comparison fail.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Maps success to "ok", so that one table column can hold accepted and refused inputs.
template <typename T>
std::string Message(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// Follows one profile through import, edit, rename and delete; later steps rely on the revision
// and versions that earlier ones produced.
TEST(ProfileStoreTest, Lifecycle) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  const fs::path pdir = dir / "profiles";
  const std::string text = Fixture("home.json");

  Result<ProfileUpdate> imported =
      ImportProfileContent(store, " Home ", "US", {" a ", "A", "", "b"}, "\xEF\xBB\xBF" + text,
                           "127.0.0.1", 1080, "1000");
  ASSERT_TRUE(imported) << imported.error().Message();
  const Profile p = imported->Profile;
  EXPECT_TRUE(IsProfilePayloadFileName(p.ID + ".profile")) << p.ID;
  // The import trims the name, lowers the region and cleans the tags: " a " becomes "a", "A" is
  // its duplicate, and the empty tag is dropped.
  EXPECT_EQ(p.Name, "Home");
  EXPECT_EQ(p.Region, "us");
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.Protocol, "veltosocks");
  EXPECT_EQ(p.Source.str(), "imported");
  // An empty payload version goes with the plain file name, the ID followed by ".profile".
  EXPECT_TRUE(p.PayloadVersion.empty() && p.MetadataVersion.empty());
  EXPECT_EQ(imported->State.ProfileOwners.at(p.ID), "1000");
  EXPECT_EQ(Files(pdir), std::set<std::string>{p.ID + ".profile"});
  EXPECT_EQ(LoadProfileContent(store.Paths(), p).value(), text);  // without the mark

  Result<EditableProfile> read = ReadEditableProfile(store, p.ID, OwnerIs("1000"));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Content, text);
  EXPECT_EQ(read->Revision.size(), 64u);
  // The revision is computed from the record and the text together, so a change to either makes an
  // open editor stale.
  EXPECT_EQ(read->Revision, profileRevision(p, text));

  // Only tags change, yet the text gets a new payload file and the record new, equal versions.
  Result<Profile> saved =
      SaveEditableProfile(Context::Background(), store, p.ID, read->Revision, "Home", "us", {"c"},
                          text, "127.0.0.1", 1080, OwnerIs("1000"));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_FALSE(saved->PayloadVersion.empty());
  EXPECT_EQ(saved->PayloadVersion, saved->MetadataVersion);
  // The superseded payload is gone once the save returns, so one file remains.
  EXPECT_EQ(Files(pdir), std::set<std::string>{p.ID + "." + saved->PayloadVersion + ".profile"});
  EXPECT_EQ(LoadProfileContent(store.Paths(), *saved).value(), text);

  Result<Profile> again =
      SaveEditableProfile(Context::Background(), store, p.ID, read->Revision, "Home", "us", {"c"},
                          text, "127.0.0.1", 1080, OwnerIs("1000"));
  // The text is the same, but the first save changed the record, so the old revision no longer
  // fits.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "velto invalid input: profile changed; reopen the editor before saving");

  // A metadata change keeps the payload; a stale metadata version is refused.
  Result<ProfileUpdate> renamed = UpdateProfileMetadata(store, p.ID, "Cottage", "", {},
                                                        saved->MetadataVersion, OwnerIs("1000"));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->Profile.Name, "Cottage");
  // Renaming touches the record alone: the payload version stays, and the metadata version moves.
  EXPECT_EQ(renamed->Profile.PayloadVersion, saved->PayloadVersion);
  EXPECT_NE(renamed->Profile.MetadataVersion, saved->MetadataVersion);
  EXPECT_FALSE(
      UpdateProfileMetadata(store, p.ID, "Cabin", "", {}, saved->MetadataVersion, OwnerIs("1000")));
  // Without an expected version that check is skipped, and keeping the profile's own name is not a
  // duplicate.
  EXPECT_TRUE(UpdateProfileMetadata(store, p.ID, "Cottage", "", {}, std::nullopt, kAnyone));

  // Points the selection and the last connect at the profile, so the delete has references to
  // clear.
  ASSERT_TRUE(store.Update([&](PersistentState& st) -> Status {
    st.SelectedProfileID = p.ID;
    st.LastConnect.Kind = "profile";
    st.LastConnect.Value = p.ID;
    st.LastConnect.NodeID = "n1";
    st.LastError = "boom";
    return {};
  }));
  // The ID variant does not resolve names; the variant below does, after trimming.
  Result<ProfileUpdate> byid = DeleteProfileByID(Context::Background(), store, "Cottage", kAnyone);
  ASSERT_FALSE(byid);
  EXPECT_EQ(byid.error().Message(), "velto resource not found: profile \"Cottage\" not found");
  Result<ProfileUpdate> deleted =
      DeleteProfile(Context::Background(), store, " Cottage ", OwnerIs("1000"));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->Profile.ID, p.ID);
  EXPECT_TRUE(deleted->State.Profiles.empty());
  EXPECT_TRUE(deleted->State.ProfileOwners.empty());
  // Clearing the references belongs to the delete; otherwise the state would go on selecting a
  // profile that is gone.
  EXPECT_TRUE(deleted->State.SelectedProfileID.empty());
  EXPECT_TRUE(deleted->State.LastConnect.Kind.empty() && deleted->State.LastConnect.NodeID.empty());
  EXPECT_TRUE(deleted->State.LastError.empty());
  EXPECT_TRUE(Files(pdir).empty());
}

TEST(ProfileStoreTest, ImportFromAFile) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  const fs::path src = dir / "src";
  fs::create_directories(src);
  // Returns the path, so a table row can create its file and name it at once. All rows are written
  // while the table is built, before the first import from it.
  auto write = [&](const std::string& name, const std::string& data) {
    velto::testing::WriteFile(src / name, data);
    return (src / name).string();
  };

  // The stored payload keeps the file's byte-order mark; the caller becomes the owner.
  const std::string bom = "\xEF\xBB\xBF" + Fixture("home.json");
  Result<ProfileUpdate> home = ImportProfile(store, " " + write("home.json", bom) + " ", "1000");
  ASSERT_TRUE(home) << home.error().Message();
  // The name comes from the file name without its extension, and the padding around the path is
  // ignored.
  EXPECT_EQ(home->Profile.Name, "home");
  EXPECT_EQ(LoadProfileContent(store.Paths(), home->Profile).value(), bom);
  EXPECT_EQ(home->State.ProfileOwners.at(home->Profile.ID), "1000");

  Result<ProfileUpdate> wg = ImportProfile(store, write("office.conf", Fixture("office.conf")), "");
  ASSERT_TRUE(wg) << wg.error().Message();
  EXPECT_EQ(wg->Profile.Protocol, "wireguard");
  // An empty caller leaves the profile without an owner entry rather than with an empty one.
  EXPECT_FALSE(wg->State.ProfileOwners.contains(wg->Profile.ID));
  Result<ProfileUpdate> ovpn = ImportProfile(store, write("Road.ovpn", "client\nremote x"), "");
  ASSERT_TRUE(ovpn) << ovpn.error().Message();
  EXPECT_EQ(ovpn->Profile.Protocol, "openvpn");
  // A ".conf" without WireGuard sections but with a quoted password key is veltosocks, validated.
  Result<ProfileUpdate> conf = ImportProfile(store, write("x.conf", R"({"password": 5})"), "");
  EXPECT_TRUE(errors::Is(conf.error(), ErrInvalidInput)) << Message(conf);

  ::symlink((src / "home.json").c_str(), (src / "link.json").c_str());
  ::mkfifo((src / "fifo.json").c_str(), 0600);
  // Letter case counts in names but not in extensions: "HOME.JSON" is accepted beside "home". A
  // name equal to an existing ID is also refused, as a reference could then mean two profiles. The
  // link is refused although it points to a regular file. The FIFO row would hang if the import
  // opened it for plain blocking reading, since that waits for a writer.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"  ", "velto invalid input: profile path is required"},
      {(src / "link.json").string(), "velto invalid input: profile path must name a regular file"},
      {(src / "fifo.json").string(), "velto invalid input: profile path must name a regular file"},
      {src.string(), "velto invalid input: profile path must name a regular file"},
      {write("big.conf", std::string(kMaxProfileContent + 1, 'x')),
       "velto invalid input: profile content exceeds 1 MiB"},
      // A base name that is only an extension leaves no name, which the name rules refuse.
      {write(".json", Fixture("home.json")),
       "velto invalid input: profile name must contain 1 to 128 characters without control "
       "characters"},
      {write("HOME.JSON", Fixture("home.json")), "ok"},
      {write("home.conf", Fixture("office.conf")),
       "velto invalid input: profile name already exists"},
      {write(home->Profile.ID + ".conf", Fixture("office.conf")),
       "velto invalid input: profile name already exists"},
      {write("notes.txt", "hello"), "velto invalid input: unsupported profile format"},
      // Every format gets the content import's checks: text only, and a WireGuard file parses.
      {write("bin.ovpn", "client\n\xff\xfe\x00remote x"),
       "velto invalid input: profile content must be UTF-8 text"},
      {write("bin.conf", "[Interface]\n[Peer]\n\xc3\x28"),
       "velto invalid input: profile content must be UTF-8 text"},
      {write("broken.conf", "[Interface]\nPrivateKey = nope\n[Peer]\n"),
       "velto invalid input: invalid WireGuard PrivateKey at line 2"},
  };
  for (const Case& c : cases) {
    Result<ProfileUpdate> got = ImportProfile(store, c.path, "");
    const std::string msg = Message(got);
    // The end of the message is compared, which leaves room for a prefix in front of the reason.
    EXPECT_TRUE(msg.ends_with(c.message)) << c.path << ": " << msg;
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput)) << c.path;
    }
  }
  // A missing file is reported as a read failure that names the path; the reason after the prefix
  // is not compared.
  EXPECT_TRUE(ImportProfile(store, (src / "missing.json").string(), "")
                  .error()
                  .Message()
                  .starts_with("read profile \"" + (src / "missing.json").string() + "\": "));
  // home, office, Road and HOME went in. Equal counts show that no refused import left a payload
  // behind.
  EXPECT_EQ(store.Load().value().Profiles.size(), 4u);
  EXPECT_EQ(Files(dir / "profiles").size(), 4u);
}

TEST(ProfileStoreTest, ContentValidation) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  // In hex, 64 digits make a 32-byte key, and 48 digits make the 24-byte auth_key that version 36
  // asks for.
  const std::string key = std::string(64, 'a'), auth = std::string(48, 'b');
  // The extra text lands right after the last member, so it has to begin with a comma. Without
  // ss_version the profile is taken as version 36.
  auto vs = [&](const std::string& extra) {
    return R"({"server":"n.example.net","server_port":443,"public_key":")" + key +
           R"(","auth_uid":7,"auth_key":")" + auth + "\"" + extra + "}";
  };
  struct Case {
    std::string content, message;
  } cases[] = {
      {vs(""), "ok"},
      {vs(R"(,"ss_version":35)"), "velto invalid input: Veltosocks profiles require ss_version 36"},
      {vs(R"(,"note":"\ud83d\ude00")"), "ok"},
      {vs(R"(,"note":"\ud83d")"),
       "velto invalid input: invalid Unicode escape in Veltosocks profile"},
      {"{\n\"server\": \"x\",\n\"server_port\": 443,\n oops}",
       "velto invalid input: invalid Veltosocks JSON at line 4"},
      {R"({"server":"n","server_port":443,"public_key":")" + key + R"(","auth_uid":0})",
       "velto invalid input: Veltosocks v36 requires a non-zero auth_uid and a 24-byte auth_key"},
      {R"({"server":"n","server_port":"443"})",
       "velto invalid input: invalid veltosocks profile configuration"},
      {vs(R"(,"auth_reserved":70000)"),
       "velto invalid input: invalid veltosocks profile configuration"},
      {"[Interface]\nPrivateKey = short\n[Peer]\n",
       "velto invalid input: invalid WireGuard PrivateKey at line 2"},
      {"[Interface]\nnonsense\n[Peer]\n",
       "velto invalid input: invalid WireGuard configuration at line 2"},
      // The checks a connect applies: prefix bits without a leading zero, a bracket only around
      // an IPv6 host.
      {"[Interface]\nAddress = 10.0.0.2/08\n[Peer]\n",
       "velto invalid input: invalid WireGuard Address at line 2"},
      {"[Interface]\n[Peer]\nEndpoint = wg.example]:51820\n",
       "velto invalid input: invalid WireGuard Endpoint at line 3"},
      {"[Interface]\nAddress = 10.0.0.2/8, fd00::2/128\n[Peer]\nEndpoint = [fe80::1%eth0]:51820\n",
       "ok"},
      {"just text", "velto invalid input: expected Veltosocks JSON or WireGuard configuration"},
      {std::string("{\"a\":\"\0\"}", 9), "velto invalid input: profile content must be UTF-8 text"},
      {"\xff{}", "velto invalid input: profile content must be UTF-8 text"},
      {std::string(kMaxProfileContent + 1, ' '),
       "velto invalid input: profile content exceeds 1 MiB"},
      {"\xEF\xBB\xBF" + std::string(kMaxProfileContent, ' '),
       "velto invalid input: profile content exceeds 1 MiB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets its own name, p0, p1 and so on, so an accepted row cannot make a later one
    // fail as a duplicate.
    Result<ProfileUpdate> got = ImportProfileContent(store, "p" + std::to_string(n++), "", {},
                                                     c.content, "127.0.0.1", 1080, "");
    EXPECT_EQ(Message(got), c.message) << c.content.substr(0, 80);
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput));
    }
  }
  Result<ProfileUpdate> v36 = ImportProfileContent(
      store, "v36", "", {}, R"({"server":"n","server_port":1,"public_key":")" + key + "\"}", "", 0,
      "");
  ASSERT_FALSE(v36);
  // Missing authentication has an error value of its own, so callers need not parse the message.
  EXPECT_TRUE(errors::Is(v36.error(), ErrV36Auth));
  // Exactly 1 MiB passes the size test (and then fails as a format).
  EXPECT_EQ(Message(ImportProfileContent(store, "big", "", {}, std::string(kMaxProfileContent, ' '),
                                         "", 0, "")),
            "velto invalid input: expected Veltosocks JSON or WireGuard configuration");
}

TEST(ProfileStoreTest, MetadataAndEscapeRules) {
  // The name limit counts characters, not bytes: 120 letters and eight accented ones are 128
  // characters in 136 bytes. U+0085 is a control character although it lies outside ASCII.
  struct Meta {
    std::string name, region;
    std::vector<std::string> tags;
    bool ok;
  } metas[] = {
      {std::string(120, 'a') + "äöüßéèêë", "", {}, true},
      {std::string(129, 'a'), "", {}, false},
      {"a\tb", "", {}, false},
      {"a\u0085b", "", {}, false},
      {"  ", "", {}, false},
      {"n", "USA", {}, false},
      {"n", "u1", {}, false},
      {"n", "\u00e9a", {}, false},
      {"n", "", {"a,b"}, false},
      {"n", "", {std::string(41, 't')}, false},
  };
  for (const Meta& m : metas) {
    EXPECT_EQ(normalizeProfileMetadata(m.name, m.region, m.tags).has_value(), m.ok) << m.name;
  }
  std::vector<std::string> tags;
  for (int i = 0; i < 16; ++i) tags.push_back("t" + std::to_string(i));
  std::vector<std::string> with_dups = tags;
  // "T3" repeats "t3" and is folded before counting, so 16 tags remain; "t16" makes 17 different
  // ones and is refused.
  with_dups.push_back("T3");
  EXPECT_EQ(normalizeProfileMetadata("n", "", with_dups).value().Tags.size(), 16u);
  with_dups.push_back("t16");
  EXPECT_FALSE(normalizeProfileMetadata("n", "", with_dups));

  // A surrogate pair needs its high half directly followed by its low half. In the
  // doubled-backslash row the backslash is itself escaped, so "u12" is ordinary text. Just the
  // Unicode escapes are judged, which is why a trailing backslash passes.
  struct Escape {
    std::string text;
    bool ok;
  } escapes[] = {
      {R"("\ud83d\ude00")", true},   {R"("\ud83d")", false}, {R"("\ude00")", false},
      {R"("\ud83dx\ude00")", false}, {R"("\u12")", false},   {R"("\\u12")", true},
      {R"("\u00e9\n")", true},       {"abc\\", true},        {R"("\uZZZZ")", false},
  };
  for (const Escape& e : escapes) EXPECT_EQ(ValidProfileJSONUnicode(e.text), e.ok) << e.text;

  // Random-source failure: the time in nanoseconds, still recognised as a payload name.
  auto saved = config::randomRead;
  // The random source is a global of the process, so it is put back right after the one call that
  // should see it fail.
  config::randomRead = [](std::span<uint8_t>) -> Result<size_t> {
    return Fail(errors::New("no entropy"));
  };
  const std::string id = newProfileID();
  config::randomRead = saved;
  // Eight characters of "profile-" and 19 decimal digits: nanoseconds since 1970 have had 19
  // digits since 2001.
  EXPECT_EQ(id.size(), 8u + 19u) << id;
  EXPECT_TRUE(IsProfilePayloadFileName(id + ".profile"));
}

TEST(ProfileStoreTest, OwnerAndSourceRulesApplyToEveryChange) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  // Owned by uid 1000, so the accessor for 2000 below stands for a different user.
  const Profile p =
      ImportProfileContent(store, "mine", "", {}, Fixture("office.conf"), "", 0, "1000")
          .value()
          .Profile;
  const ProfileAccessFunc other = OwnerIs("2000");
  const std::string refused =
      "velto authentication error: only the profile owner or an "
      "administrator may ";
  EXPECT_EQ(Message(ReadEditableProfile(store, p.ID, other)),
            refused + "access the configuration text");
  // A null access function counts as a refusal, not as open access.
  EXPECT_EQ(Message(ReadEditableProfile(store, p.ID, nullptr)),
            refused + "access the configuration text");
  // The revision is fetched with full access, so the save below can fail on ownership alone.
  const std::string rev = ReadEditableProfile(store, p.ID, kAnyone).value().Revision;
  EXPECT_EQ(Message(SaveEditableProfile(Context::Background(), store, p.ID, rev, "mine", "", {},
                                        Fixture("office.conf"), "", 0, other)),
            refused + "access the configuration text");
  Result<ProfileUpdate> rename =
      UpdateProfileMetadata(store, p.ID, "yours", "", {}, std::nullopt, other);
  EXPECT_EQ(Message(rename), refused + "change the profile");
  EXPECT_TRUE(errors::Is(rename.error(), ErrAuthentication));
  EXPECT_EQ(Message(DeleteProfileByID(Context::Background(), store, p.ID, other)),
            refused + "change the profile");

  // A WireGuard profile cannot take veltosocks JSON as its text.
  EXPECT_TRUE(errors::Is(SaveEditableProfile(Context::Background(), store, p.ID, rev, "mine", "",
                                             {}, Fixture("home.json"), "", 0, kAnyone)
                             .error(),
                         ErrInvalidInput));

  // A profile written into the state by other means is left alone.
  Profile manual = p;
  // The copy keeps the protocol, and its ID has the usual form, so the changed source is what
  // makes the calls below refuse it.
  manual.ID = "profile-00000000000000aa";
  manual.Name = "manual";
  manual.Source = "manual";
  ASSERT_TRUE(store.Update([&](PersistentState& st) -> Status {
    st.Profiles.push_back(manual);
    return {};
  }));
  EXPECT_EQ(Message(UpdateProfileMetadata(store, manual.ID, "x", "", {}, std::nullopt, kAnyone)),
            "velto invalid input: profile \"profile-00000000000000aa\" is not editable");
  // The message repeats the reference as given, here the name, where the update above was given
  // the ID.
  EXPECT_EQ(Message(DeleteProfile(Context::Background(), store, "manual", kAnyone)),
            "velto invalid input: profile \"manual\" is not deletable");
  EXPECT_EQ(Message(ReadEditableProfile(store, manual.ID, kAnyone)),
            "velto invalid input: this profile format cannot be edited");
  EXPECT_TRUE(errors::Is(ReadEditableProfile(store, "nope", kAnyone).error(), ErrNotFound));
  // Both records survive the refused calls.
  EXPECT_EQ(store.Load().value().Profiles.size(), 2u);
}

TEST(ProfileStoreTest, LegacyVersionStaysOnlyWhereItWas) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  const std::string v35 =
      R"({"server":"n","server_port":8388,"method":"aes-256-gcm","public_key":")" +
      std::string(64, 'a') + R"(","ss_version":35})";
  // An import refuses version 35, so a valid profile goes in first and its payload is overwritten
  // afterwards.
  const Profile legacy =
      ImportProfileContent(store, "v36", "", {}, Fixture("home.json"), "", 0, "").value().Profile;
  // Store a legacy payload as an older program would have.
  ASSERT_TRUE(writeProfileContent(v35, store.Paths(), legacy));
  // Read after the overwrite, because the revision depends on the stored text.
  std::string rev = ReadEditableProfile(store, legacy.ID, kAnyone).value().Revision;
  // Version 35 is accepted because the stored text is already at 35.
  Result<Profile> saved = SaveEditableProfile(Context::Background(), store, legacy.ID, rev, "v36",
                                              "", {}, v35, "", 0, kAnyone);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Now at 36 it cannot go back.
  rev = ReadEditableProfile(store, legacy.ID, kAnyone).value().Revision;
  ASSERT_TRUE(SaveEditableProfile(Context::Background(), store, legacy.ID, rev, "v36", "", {},
                                  Fixture("home.json"), "", 0, kAnyone));
  // A fresh revision keeps the stale-revision check out of the way, so the refusal comes from the
  // version rule.
  rev = ReadEditableProfile(store, legacy.ID, kAnyone).value().Revision;
  EXPECT_EQ(Message(SaveEditableProfile(Context::Background(), store, legacy.ID, rev, "v36", "", {},
                                        v35, "", 0, kAnyone)),
            "velto invalid input: Veltosocks profiles require ss_version 36");
}

TEST(ProfileStoreTest, ContextEndedBeforeTheStateWriteChangesNothing) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  const Profile p =
      ImportProfileContent(store, "p", "", {}, Fixture("home.json"), "", 0, "").value().Profile;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before either call, so both meet an ended context from the start. The read below
  // takes no context and still works.
  cancel();
  const std::string rev = ReadEditableProfile(store, p.ID, kAnyone).value().Revision;
  EXPECT_FALSE(SaveEditableProfile(ctx, store, p.ID, rev, "q", "", {}, Fixture("home.json"), "", 0,
                                   kAnyone));
  EXPECT_FALSE(DeleteProfileByID(ctx, store, p.ID, kAnyone));
  // The refused save leaves no second payload, and the refused delete leaves the first in place.
  EXPECT_EQ(Files(dir / "profiles"), std::set<std::string>{p.ID + ".profile"});
  EXPECT_EQ(store.Load().value().Profiles.at(0).Name, "p");
}

// "<dir>\n<id>\n<revision>\n<crash dir>": saves new text and dies when the store flushes
// <crash dir>.
[[noreturn]] void RunCrashEditChild(const std::string& arg) {
  // The order of the lines has to match the argument built in CrashDuringAnEditIsReclaimedAtStart.
  auto l = testutil::ArgLines(arg);
  Store store(testutil::StorePathsIn(l[0]), SystemClock::Default());
  const std::string crash_dir = l[3];
  (void)saveEditableProfile(Context::Background(), store, l[1], l[2], "edited", "", {},
                            Fixture("home.json"), "", 0, kAnyone,
                            [&](const std::string& d) -> Status {
                              // _exit runs no destructors or exit handlers, so no cleanup happens,
                              // as in a crash. Other directories get the real flush.
                              if (d == crash_dir) _exit(0);
                              return syncProfileDirectory(d);
                            });
  _exit(3);  // the crash point was never reached
}

// "<dir>": with file sizes capped below the state file's size, an import must fail at the state
// write and leave no payload behind.
[[noreturn]] void RunFailedStateWriteChild(const std::string& arg) {
  auto l = testutil::ArgLines(arg);
  Store store(testutil::StorePathsIn(l[0]), SystemClock::Default());
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past this limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with EFBIG and the store sees an ordinary error. The limit binds this
  // child, not the parent that runs the tests.
  struct rlimit lim = {64 * 1024, 64 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
  Result<ProfileUpdate> got =
      ImportProfileContent(store, "late", "", {}, Fixture("home.json"), "", 0, "");
  // Exit codes tell the cases apart: 2 for an import that succeeded, 3 for a payload left behind,
  // 4 for a limit that could not be set.
  if (got) _exit(2);
  for (const auto& e : fs::directory_iterator(fs::path(l[0]) / "profiles")) {
    if (IsProfilePayloadFileName(e.path().filename().string())) _exit(3);
  }
  _exit(0);
}

// Google Test runs SetUp before the first test, so a spawned copy does its job and exits there. In
// a normal run neither role has an argument, and the tests follow.
class ProfileChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = testing::ChildArg(kCrashEditRole)) RunCrashEditChild(*arg);
    if (auto arg = testing::ChildArg(kFailedStateWriteRole)) RunFailedStateWriteChild(*arg);
  }
};
// Registered while globals are initialised, which is before main can start the tests. Google Test
// takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kProfileChildRoles =
    ::testing::AddGlobalTestEnvironment(new ProfileChildRoles);

TEST(ProfileStoreTest, CrashDuringAnEditIsReclaimedAtStart) {
  for (const bool after_state_write : {false, true}) {
    TempDir dir;
    Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
    const Profile p =
        ImportProfileContent(store, "p", "", {}, Fixture("home.json"), "", 0, "").value().Profile;
    const std::string rev = ReadEditableProfile(store, p.ID, kAnyone).value().Revision;
    // The edit flushes "profiles" before the state is written and the state file's directory after
    // it, so the directory chosen here puts the crash on one side of that write or the other.
    const std::string crash_dir =
        after_state_write ? dir.path().string() : (dir / "profiles").string();
    pid_t pid = testing::SpawnSelf(
        kCrashEditRole, dir.path().string() + "\n" + p.ID + "\n" + rev + "\n" + crash_dir);
    // Zero comes from the crash point; 3 would mean that the save returned without flushing that
    // directory.
    ASSERT_EQ(testing::WaitExit(pid), 0);
    // Two payloads on disk: the unreferenced new one, or the superseded old one.
    EXPECT_EQ(Files(dir / "profiles").size(), 2u);

    ASSERT_TRUE(ReconcileProfilePayloads(store));
    const PersistentState st = store.Load().value();
    ASSERT_EQ(st.Profiles.size(), 1u);
    // The state file decides which version counts: once it is written the edit stands, and before
    // that the old profile does.
    EXPECT_EQ(st.Profiles[0].Name, after_state_write ? "edited" : "p");
    EXPECT_EQ(Files(dir / "profiles"),
              std::set<std::string>{
                  fs::path(profileContentPath(store.Paths(), st.Profiles[0])).filename().string()});
    // The edit reused the same text, so the content matches either way and the name tells the
    // versions apart.
    EXPECT_EQ(LoadProfileContent(store.Paths(), st.Profiles[0]).value(), Fixture("home.json"));
  }
}

TEST(ProfileStoreTest, FailedStateWriteLeavesNoPayload) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  ASSERT_TRUE(store.Update([](PersistentState& st) -> Status {
    st.Catalog.Nodes = testutil::Nodes(2000);  // a state file well above the cap
    return {};
  }));
  // Guards the setup: a smaller state file might fit under the child's limit, and the import would
  // then succeed.
  ASSERT_GT(fs::file_size(dir / "state.json"), 64u * 1024);
  pid_t pid = testing::SpawnSelf(kFailedStateWriteRole, dir.path().string());
  EXPECT_EQ(testing::WaitExit(pid), 0);
  // The failed write did not replace the state file, which still loads without the new profile.
  EXPECT_TRUE(store.Load().value().Profiles.empty());
}

TEST(ProfileStoreTest, ReconciliationRemovesOnlyStrays) {
  TempDir dir;
  Store store(testutil::StorePathsIn(dir.path()), SystemClock::Default());
  const Profile p =
      ImportProfileContent(store, "p", "", {}, Fixture("home.json"), "", 0, "").value().Profile;
  const fs::path pdir = dir / "profiles";
  const std::string current = p.ID + ".profile";
  const std::set<std::string> strays = {
      "profile-0123456789abcdef.profile",          // no such profile
      p.ID + ".profile-00000000000000ff.profile",  // not the listed version
      ".profile-0123456789abcdef.profile.tmp-42",  // a crashed write
  };
  // Upper-case hex digits do not form a payload name, so that file counts as foreign and stays.
  const std::set<std::string> kept = {"profile-0123456789ABCDEF.profile", "notes.txt"};
  for (const std::string& f : strays) velto::testing::WriteFile(pdir / f, "x");
  for (const std::string& f : kept) velto::testing::WriteFile(pdir / f, "x");
  // A directory stays even under a payload name, since it is regular files that are removed.
  fs::create_directory(pdir / "profile-1111111111111111.profile");
  // Of the state file's temporaries, a regular file with an all-digit suffix is removed. "12a"
  // fails on the letter, and "77" on being a directory.
  velto::testing::WriteFile(dir / ".state.json.tmp-123", "x");
  velto::testing::WriteFile(dir / ".state.json.tmp-12a", "x");
  fs::create_directory(dir / ".state.json.tmp-77");

  ASSERT_TRUE(ReconcileProfilePayloads(store));
  std::set<std::string> want = kept;
  want.insert(current);
  want.insert("profile-1111111111111111.profile");
  EXPECT_EQ(Files(pdir), want);
  EXPECT_FALSE(fs::exists(dir / ".state.json.tmp-123"));
  EXPECT_TRUE(fs::exists(dir / ".state.json.tmp-12a"));
  EXPECT_TRUE(fs::exists(dir / ".state.json.tmp-77"));

  // An emptied state file with payloads present stops the start and every update.
  velto::testing::WriteFile(dir / "state.json", "");
  // An empty state lists no profiles, so plain reconciliation would take each payload for a stray
  // and delete it. The distinct error stops that.
  EXPECT_TRUE(errors::Is(ReconcileProfilePayloads(store).error(), ErrProfilePayloadsWithoutState));
  EXPECT_TRUE(
      errors::Is(ImportProfileContent(store, "q", "", {}, Fixture("home.json"), "", 0, "").error(),
                 ErrProfilePayloadsWithoutState));
  fs::remove(pdir / current);
  // The directory with a payload name is still there, so it does not count as a payload.
  EXPECT_TRUE(ReconcileProfilePayloads(store));
}

TEST(ProfileStoreTest, SupersededRemovalKeepsOtherProfiles) {
  TempDir dir;
  const config::Paths paths = testutil::StorePathsIn(dir.path());
  const fs::path pdir = dir / "profiles";
  const std::string id = "profile-00000000000000aa";
  fs::create_directories(pdir);
  // The first two names are older versions of this ID, and the third is the one to keep. The name
  // ending in "aab" shares the prefix but is another ID, the ".tmp-5" file is a temporary, and
  // ".x" is no version.
  for (const std::string& f : std::vector<std::string>{
           id + ".profile", id + ".profile-0000000000000001.profile",
           id + ".profile-0000000000000002.profile", "profile-00000000000000aab.profile",
           "." + id + ".profile.tmp-5", id + ".x.profile"}) {
    velto::testing::WriteFile(pdir / f, "x");
  }
  // Named like another version, but a directory is left alone.
  fs::create_directory(pdir / (id + ".profile-0000000000000003.profile"));
  // The call gets the full path of the version to keep, not its bare name.
  const std::string keep = (pdir / (id + ".profile-0000000000000002.profile")).string();
  ASSERT_TRUE(removeSupersededProfileVersions(id, keep, paths));
  EXPECT_EQ(Files(pdir),
            (std::set<std::string>{id + ".profile-0000000000000002.profile",
                                   "profile-00000000000000aab.profile", "." + id + ".profile.tmp-5",
                                   id + ".x.profile", id + ".profile-0000000000000003.profile"}));
}

// lstat looks at the entry itself, so a link would not report its target's mode. The mask keeps
// the permission bits and the set-ID and sticky bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
uid_t OwnerOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

TEST(ProfileStoreTest, ServiceStorageProtection) {
  TempDir dir;
  config::Paths paths = testutil::StorePathsIn(dir / "svc");
  paths.LogDir = (dir / "log").string();
  // Copied before the control address is set: the two sets of paths differ in that address alone,
  // and it is what makes the protection act.
  const config::Paths user_paths = paths;
  paths.ControlAddr = config::ResolveServicePaths().value().ControlAddr;
  const fs::path cfg = dir / "svc", pdir = cfg / "profiles";
  const bool root = ::geteuid() == 0;
  const uid_t stranger = 4242;

  fs::create_directories(pdir);
  // One of each kind that the protection covers: state, lock, key, payload, and the temporaries of
  // state and payload.
  std::vector<fs::path> files = {cfg / "state.json",
                                 cfg / "state.json.lock",
                                 cfg / "credentials.key",
                                 cfg / ".state.json.tmp-9",
                                 pdir / "profile-0123456789abcdef.profile",
                                 pdir / ".profile-0123456789abcdef.profile.tmp-3"};
  for (const fs::path& f : files) {
    // The mode is set after the write because the umask may narrow it at creation.
    velto::testing::WriteFile(f, "x");
    ::chmod(f.c_str(), 0666);
    // Giving a file away needs root, so without it the files keep their owner.
    if (root) {
      ASSERT_EQ(::chown(f.c_str(), stranger, stranger), 0);
    }
  }
  velto::testing::WriteFile(pdir / "readme.txt", "x");
  ::chmod((pdir / "readme.txt").c_str(), 0644);
  ::chmod(cfg.c_str(), 0777);
  ::chmod(pdir.c_str(), 0777);

  // A per-user daemon leaves everything as it is.
  ASSERT_TRUE(ProtectServiceProfileStorage(user_paths));
  EXPECT_EQ(ModeOf(cfg), 0777u);
  // The call returns without creating the missing log directory either.
  EXPECT_FALSE(fs::exists(dir / "log"));

  // Everything above also runs without root; the skip returns from the test here.
  if (!root) GTEST_SKIP() << "taking ownership needs root";
  Status s = ProtectServiceProfileStorage(paths);
  ASSERT_TRUE(s) << s.error().Message();
  for (const fs::path& f : files) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
    EXPECT_EQ(OwnerOf(f), 0u) << f;
  }
  // A file with another kind of name keeps its mode, though the directory around it is now closed
  // to other users.
  EXPECT_EQ(ModeOf(pdir / "readme.txt"), 0644u);
  EXPECT_EQ(ModeOf(cfg), 0700u);
  EXPECT_EQ(ModeOf(pdir), 0700u);
  // Missing directories are created too, and these two stay readable for everyone, unlike the
  // configuration directory.
  EXPECT_EQ(ModeOf(dir / "log"), 0755u);
  EXPECT_EQ(ModeOf(cfg / "updates"), 0755u);

  // A link planted where a directory or a file is expected is refused, and its target is not
  // touched; so is a directory named as a payload.
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0777);
  // Moved aside so that a link can take its name.
  fs::rename(pdir, dir / "old-profiles");
  fs::create_directory_symlink(dir / "elsewhere", pdir);
  s = ProtectServiceProfileStorage(paths);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "protect " + pdir.string() + " ACL: unexpected file type for service profile storage");
  // The target keeps mode 0777, so the link was not followed when modes were set.
  EXPECT_EQ(ModeOf(dir / "elsewhere"), 0777u);
  // Removes the link itself and leaves its target in place.
  fs::remove(pdir);
  // The ".profile" ending is enough for the entry to be checked as a payload, and a directory
  // fails that check.
  fs::create_directories(pdir / "dir.profile");
  s = ProtectServiceProfileStorage(paths);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().ends_with("unexpected file type for service profile storage"));
  // Cleared, so that the next failures come from the credentials key.
  fs::remove_all(pdir);

  const fs::path victim = dir / "victim";
  velto::testing::WriteFile(victim, "x");
  ::chmod(victim.c_str(), 0644);
  // Owner and mode differ from what the protection would set, so an untouched victim can be told
  // from one reached through a link.
  ASSERT_EQ(::chown(victim.c_str(), stranger, stranger), 0);
  fs::remove(cfg / "credentials.key");
  fs::create_symlink(victim, cfg / "credentials.key");
  s = ProtectServiceProfileStorage(paths);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "protect " + (cfg / "credentials.key").string() +
                                     " ACL: unexpected file type for service profile storage");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(OwnerOf(victim), stranger);

  // A hard link to the victim, planted as the credentials key, is refused the same way.
  fs::remove(cfg / "credentials.key");
  // A hard link is a regular file, so the type check does not catch it; the link count of 2 does.
  // Mode and owner belong to the inode, so a change made through this name would also alter the
  // victim.
  fs::create_hard_link(victim, cfg / "credentials.key");
  s = ProtectServiceProfileStorage(paths);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "protect " + (cfg / "credentials.key").string() +
                                     " ACL: file has more than one hard link");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(OwnerOf(victim), stranger);
}

}  // namespace
}  // namespace velto::state
