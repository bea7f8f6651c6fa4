/*
 * Tests the Wintun diagnostics in three layers, from raw bytes to the finished report. First,
 * hand-built image headers and version blocks go through the parsers. Then each case alters a copy
 * of one healthy snapshot and checks a single row of the four made from it. Last, whole reports
 * are built while a counter in the snapshot callback shows when the snapshot is really read.
 * Wintun data comes in through plain structs and that callback, so no real DLL, adapter or driver
 * is needed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/pe_image.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::diag {
namespace {

using testing::MinimalDaemonStatus;

// A PE image made byte by byte: "MZ", the offset of the signature at 0x3C, "PE\0\0", the machine.
std::vector<uint8_t> PEImage(uint16_t machine, const char* mz = "MZ", const char* pe = "PE") {
  // Room for the 4-byte signature at 0x80 and the 20-byte COFF header behind it. The zero fill
  // also supplies the two NULs after "PE" and the upper three bytes of the offset at 0x3C.
  std::vector<uint8_t> b(0x80 + 24, 0);
  b[0] = static_cast<uint8_t>(mz[0]);
  b[1] = static_cast<uint8_t>(mz[1]);
  b[0x3C] = 0x80;
  b[0x80] = static_cast<uint8_t>(pe[0]);
  b[0x81] = static_cast<uint8_t>(pe[1]);
  // Low byte first: 0x8664 is stored as 64 86.
  b[0x84] = static_cast<uint8_t>(machine & 0xFF);
  b[0x85] = static_cast<uint8_t>(machine >> 8);
  return b;
}

// Shortens a copy from the end. Cut to 0x85, an image keeps byte 0x84, the low half of the machine
// word, and loses the high half.
std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t size) {
  b.resize(size);
  return b;
}

// Writes little-endian, so 0xFFFFFFFE becomes FE FF FF FF. There is no bounds check: the caller
// must make sure that at + 4 does not exceed b.size().
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fixed file-version block: signature, structure version, file version MS and LS.
std::vector<uint8_t> VersionBlock(size_t size, uint32_t signature, uint32_t ms, uint32_t ls) {
  std::vector<uint8_t> b(size, 0);
  // PutU32 writes unchecked, so a block too small for the four words stays all zero.
  if (size >= 16) {
    PutU32(b, 0, signature);
    PutU32(b, 4, 0x00010000);
    PutU32(b, 8, ms);
    PutU32(b, 12, ls);
  }
  return b;
}

TEST(PEImage, MachineWordAndVersionBlock) {
  // A machine word without a name is still a valid image: 0x1234 is returned by peMachine and
  // becomes "unknown(0x1234)" only when it is named. A wrong magic or signature, or a cut image,
  // gives no value at all.
  struct Machine {
    std::vector<uint8_t> image;
    std::string want;  // empty: no image
  } machines[] = {
      {PEImage(0x014C), "386"},
      {PEImage(0x01C4), "arm"},
      {PEImage(0x8664), "amd64"},
      {PEImage(0xAA64), "arm64"},
      {PEImage(0x1234), "unknown(0x1234)"},
      {PEImage(0x8664, "MX"), ""},
      {PEImage(0x8664, "MZ", "PF"), ""},
      {Cut(PEImage(0x8664), 0x85), ""},  // the machine word's second byte missing
      {{'M', 'Z'}, ""},
      {{}, ""},
  };
  for (const Machine& m : machines) {
    std::optional<uint16_t> got = peMachine(m.image);
    if (m.want.empty()) {
      EXPECT_FALSE(got) << "size " << m.image.size();
      continue;
    }
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(got) << m.want;
    EXPECT_EQ(wintunPEArchitecture(*got), m.want);
  }
  // An offset that points past the end, or near the top of 32 bits, is no image.
  std::vector<uint8_t> far = PEImage(0x8664);
  // In 32-bit arithmetic 0xFFFFFFFE + 4 wraps round to 2, which would slip past an end check done
  // in that width.
  PutU32(far, 0x3C, 0xFFFFFFFE);
  EXPECT_FALSE(peMachine(far));

  // Each word holds two version parts, high half first: MS 0x000E0001 gives 14.1 and LS 0x0000FFFF
  // gives 0.65535. A block needs 52 bytes; 60 is accepted, while 51 or a wrong signature yields
  // "unknown".
  struct Version {
    std::vector<uint8_t> block;
    const char* want;
  } versions[] = {
      {VersionBlock(52, 0xFEEF04BD, 0x00000001, 0x00020003), "0.1.2.3"},
      {VersionBlock(52, 0xFEEF04BD, 0x000E0001, 0x0000FFFF), "14.1.0.65535"},
      {VersionBlock(60, 0xFEEF04BD, 0xFFFF0000, 0x00010000), "65535.0.1.0"},
      {VersionBlock(51, 0xFEEF04BD, 0x00000001, 0x00020003), "unknown"},
      {VersionBlock(52, 0xFEEF04BE, 0x00000001, 0x00020003), "unknown"},
      {{}, "unknown"},
  };
  for (const Version& v : versions) {
    EXPECT_EQ(fileVersionFromFixedInfo(v.block), v.want) << "size " << v.block.size();
  }

  wintunDLLSnapshot dll;
  inspectWintunImage(PEImage(0xAA64), dll);
  EXPECT_EQ(dll.arch, "arm64");
  EXPECT_FALSE(dll.invalid);
  // The same object is used again, so the failure has to be recorded over the fields left by the
  // good image.
  inspectWintunImage(PEImage(0x8664, "ZM"), dll);
  EXPECT_TRUE(dll.invalid);
  EXPECT_EQ(dll.queryError, "query=pe error=invalid_image");
}

// The daemon's own status, with a packet tunnel connected when `connected`.
state::DaemonStatus Daemon(bool connected) {
  state::DaemonStatus st = MinimalDaemonStatus();
  // Must equal the ProcessID in ReportBranches, where a matching PID marks the status as this
  // process's own.
  st.DaemonPID = 777;
  if (connected) {
    st.TunnelKind = "veltovpn";
    st.TunnelState = "connected";
  }
  return st;
}

// A healthy snapshot: the right DLL loaded from beside the executable, one started adapter,
// the driver running, no failure.
windowsWintunSnapshot Healthy() {
  windowsWintunSnapshot s;
  s.dll = {.path = "C:\\Program Files\\Velto\\wintun.dll",
           .loadedPath = "C:\\Program Files\\Velto\\wintun.dll",
           .arch = "amd64",
           .fileVersion = "0.14.1.0",
           .embeddedMatch = true};
  // Exactly one adapter; edits below index adapters[0] and rely on it.
  s.adapters = {{.present = true, .started = true, .driverVersion = "0.14.1.0"}};
  s.driverState = "running";
  return s;
}

TEST(WintunChecks, RowsFromSnapshots) {
  struct Case {
    const char* where;
    bool connected;
    // Gets a snapshot that is otherwise healthy, so the edit alone accounts for the expected row.
    std::function<void(windowsWintunSnapshot&)> edit;
    const char* row;
    const char* word;
    std::string summary;  // empty: not compared
  };
  const std::string path = "C:\\Program Files\\Velto\\wintun.dll";
  // Half a second in nanoseconds, which makes the fraction visible: the rows print 22:13:20.5Z,
  // and 22:13:23.5Z for the recovery three seconds later.
  const Time at = Time::FromUnix(1700000000, 500000000);
  // The same finding can weigh differently with a tunnel up: a missing DLL or an uninstalled
  // driver warns only when connected. A query that failed gives "info" even then, since the state
  // is simply unknown. Assigning a whole new dll struct also drops its loaded path and
  // architecture.
  Case cases[] = {
      {"healthy", true, [](auto&) {}, "wintun_dll", "ok",
       "path=" + path +
           " arch=amd64 expected_arch=amd64 file_version=0.14.1.0 "
           "embedded_match=true loaded_path=" +
           path},
      {"missing DLL, no tunnel", false,
       [](auto& s) { s.dll = {.path = s.dll.path, .missing = true}; }, "wintun_dll", "info",
       "state=missing path=" + path + "; materialized on connect loaded=no"},
      {"missing DLL, tunnel connected", true,
       [](auto& s) { s.dll = {.path = s.dll.path, .missing = true}; }, "wintun_dll", "warn", ""},
      {"foreign architecture", false, [](auto& s) { s.dll.arch = "arm64"; }, "wintun_dll", "warn",
       ""},
      {"bytes differ from the carried DLL", false, [](auto& s) { s.dll.embeddedMatch = false; },
       "wintun_dll", "warn", ""},
      {"loaded path differs only in case", true,
       [](auto& s) { s.dll.loadedPath = "c:\\program files\\VELTO\\WINTUN.DLL"; }, "wintun_dll",
       "ok", ""},
      {"loaded from elsewhere", true, [](auto& s) { s.dll.loadedPath = "C:\\Temp\\wintun.dll"; },
       "wintun_dll", "warn", ""},
      {"invalid image", false,
       [](auto& s) {
         s.dll.loadedPath.clear();
         // An invalid image warns although it carries a query error as well, unlike the plain
         // failed query in the next case.
         s.dll.invalid = true;
         s.dll.queryError = "query=pe error=invalid_image";
       },
       "wintun_dll", "warn", "state=invalid query=pe error=invalid_image loaded=unknown"},
      {"failed query", false,
       [](auto& s) {
         s.dll.loadedPath.clear();
         // A nonzero code is printed in decimal and as eight hex digits. Code 0, as in the
         // "devnode" case, prints "error=unavailable" instead.
         s.dll.queryError = wintunQueryError("dll_read", 5);
       },
       "wintun_dll", "info",
       "state=unknown query=dll_read win32_code=5 win32_hex=0x00000005 loaded=unknown"},
      {"no adapter while connected", true, [](auto& s) { s.adapters.clear(); }, "wintun_adapter",
       "warn", "velto_present=0 velto_nonpresent=0 expected=true"},
      {"only leftovers while idle", false,
       [](auto& s) {
         s.adapters = {{.present = false}, {.present = false}};
       },
       "wintun_adapter", "info", "velto_present=0 velto_nonpresent=2 expected=false"},
      {"problem code 28", false,
       [](auto& s) {
         // The problem code is shown in both bases, 28 being 0x1C, and warns even though no tunnel
         // is expected.
         s.adapters = {{.present = true, .started = false, .problem = 28, .driverVersion = "0.14"}};
       },
       "wintun_adapter", "warn",
       "velto_present=1 velto_nonpresent=0 expected=false started=false problem_code=28 "
       "problem_hex=0x1C driver_version=0.14"},
      {"not started while connected", true, [](auto& s) { s.adapters[0].started = false; },
       "wintun_adapter", "warn", ""},
      {"device node unreadable", false,
       [](auto& s) { s.adapters[0].queryError = wintunQueryError("devnode", 0); }, "wintun_adapter",
       "info",
       "velto_present=1 velto_nonpresent=0 expected=false state=unknown query=devnode "
       "error=unavailable"},
      {"another program's adapter with unreadable registry data", true,
       [](auto& s) { s.adaptersQueryError = wintunQueryError("setupapi", 2); }, "wintun_adapter",
       "info", "state=unknown query=setupapi win32_code=2 win32_hex=0x00000002"},
      {"driver not installed, idle", false, [](auto& s) { s.driverState = "not_installed"; },
       "wintun_driver", "ok", "service_state=not_installed"},
      {"driver not installed, connected", true, [](auto& s) { s.driverState = "not_installed"; },
       "wintun_driver", "warn", "service_state=not_installed"},
      {"driver paused", true, [](auto& s) { s.driverState = "pending(7)"; }, "wintun_driver",
       "warn", "service_state=pending(7)"},
      {"driver query failed", true,
       [](auto& s) { s.driverQueryError = wintunQueryError("service", 5); }, "wintun_driver",
       "info", "state=unknown query=service win32_code=5 win32_hex=0x00000005"},
      {"no failure", false, [](auto&) {}, "wintun_last_failure", "ok",
       "none recorded in this daemon"},
      {"failure without a code", false,
       [at](auto& s) { s.lastFailure = {.Stage = "create", .At = at}; }, "wintun_last_failure",
       "warn", "stage=create at=2023-11-14T22:13:20.5Z win32_code=unknown"},
      {"failure with a code", false,
       [at](auto& s) { s.lastFailure = {.Stage = "dll", .At = at, .Win32Code = 1450}; },
       "wintun_last_failure", "warn",
       "stage=dll at=2023-11-14T22:13:20.5Z win32_code=1450 win32_hex=0x000005AA"},
      {"failure recovered", false,
       [at](auto& s) {
         // A recovery time lowers the row from "warn" to "info" but keeps the failure visible.
         // Win32Code is left unset, hence "win32_code=unknown".
         s.lastFailure = {
             .Stage = "create", .At = at, .RecoveredAt = at.Add(std::chrono::seconds(3))};
       },
       "wintun_last_failure", "info",
       "stage=create at=2023-11-14T22:13:20.5Z win32_code=unknown "
       "recovered_at=2023-11-14T22:13:23.5Z"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no edit carries over to the next.
    windowsWintunSnapshot s = Healthy();
    c.edit(s);
    std::vector<state::DoctorCheck> rows = wintunChecksFromSnapshot(Daemon(c.connected), s);
    // Four rows come out whatever the edit did; a missing DLL or a failed query changes a row but
    // never removes it.
    ASSERT_EQ(rows.size(), 4u);
    const state::DoctorCheck* row = nullptr;
    // Finds the row by name, so this test does not depend on row order; ReportBranches checks
    // that.
    for (const state::DoctorCheck& r : rows) {
      if (r.Name == c.row) row = &r;
    }
    ASSERT_NE(row, nullptr) << c.where;
    EXPECT_EQ(row->Status, c.word) << c.where << ": " << row->Summary;
    if (!c.summary.empty()) EXPECT_EQ(row->Summary, c.summary) << c.where;
  }
}

// The report asks for the rows on "windows" only: measured inside the running daemon, placeholders
// anywhere else; on "linux" no Wintun row at all.
TEST(WintunChecks, ReportBranches) {
  testing::TempDir tmp;
  config::Paths paths{.ConfigDir = tmp.path().string(), .RuntimeDir = tmp.path().string()};
  // Captured by reference in the callback below, so it counts reads over all the reports built
  // from these options.
  int reads = 0;
  DoctorOptions windows{.Platform = "windows", .ProcessID = 777, .ReadWintunSnapshot = [&] {
                          ++reads;
                          return Healthy();
                        }};
  auto names = [](const state::DoctorReport& r) {
    std::vector<std::string> out;
    for (const state::DoctorCheck& c : r.Checks) out.push_back(c.Name);
    return out;
  };
  const std::vector<std::string> wintun = {"wintun_dll", "wintun_adapter", "wintun_driver",
                                           "wintun_last_failure"};

  state::DoctorReport inside = BuildDoctorReportWithOptions(paths, Daemon(true), windows);
  // 13 other checks plus the 4 Wintun rows, which come last. A check added to or removed from the
  // "windows" report changes this 17 and the 13 used as an index below.
  ASSERT_EQ(inside.Checks.size(), 17u);
  const std::vector<std::string> inside_names = names(inside);
  EXPECT_EQ(std::vector<std::string>(inside_names.end() - 4, inside_names.end()), wintun);
  // Placeholders have the status "info", so "ok" shows that this row came from the snapshot.
  EXPECT_EQ(inside.Checks.back().Status, "ok");
  EXPECT_EQ(reads, 1);

  state::DaemonStatus other = Daemon(true);
  // Either difference alone must be enough for placeholders: here another PID with the daemon
  // state untouched, below the right PID with a stopped daemon.
  other.DaemonPID = 778;
  state::DaemonStatus stopped = Daemon(true);
  stopped.DaemonState = "stopped";
  for (const state::DaemonStatus& st : {other, stopped}) {
    state::DoctorReport r = BuildDoctorReportWithOptions(paths, st, windows);
    ASSERT_EQ(r.Checks.size(), 17u);
    for (size_t i = 13; i < 17; ++i) {
      EXPECT_EQ(r.Checks[i].Name, wintun[i - 13]);
      EXPECT_EQ(r.Checks[i].Status, "info");
      EXPECT_EQ(r.Checks[i].Summary, "state=unknown; query requires the connected daemon");
    }
  }
  EXPECT_EQ(reads, 1) << "outside the daemon nothing is read";

  // The PID matches in both, so the platform alone keeps the rows out. The second leaves Platform
  // unset, which must not count as "windows".
  for (const DoctorOptions& opts :
       {DoctorOptions{.Platform = "linux", .ProcessID = 777}, DoctorOptions{.ProcessID = 777}}) {
    state::DoctorReport r = BuildDoctorReportWithOptions(paths, Daemon(true), opts);
    for (const std::string& n : names(r)) EXPECT_FALSE(n.starts_with("wintun_")) << n;
  }
}

}  // namespace
}  // namespace velto::diag
