// The result records of the repairs, the proxy listener change, the diagnostics switches, the
// release checks and the GUI installer download, as the control API returns them and the command
// line and the GUI read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/diagnostics.h"
#include "state/persistent_state.h"

namespace velto::state {

// The outcome of a system-proxy repair; "result" is a repair result word ("already_ok",
// "repaired", "forced_repaired", "released", "forced_released", "externally_managed", "noop",
// "triggered", "verify_failed", "failed").
struct ProxyRepairResult {
  std::string Result;
  std::string Reason;
  std::string Desired;
  std::string Actual;
  std::string Hint;

  using R = ProxyRepairResult;
  // Ties each JSON key to a member. The initialiser is compiled while the class is still
  // incomplete, so the members and the alias R must be declared above it. With nothing but the
  // result word set, the record is just {"result":"noop"}.
  static constexpr auto kFields = std::tuple{json::Field{"result", &R::Result, json::Always},
                                             json::Field{"reason", &R::Reason, json::OmitEmpty},
                                             json::Field{"desired", &R::Desired, json::OmitEmpty},
                                             json::Field{"actual", &R::Actual, json::OmitEmpty},
                                             json::Field{"hint", &R::Hint, json::OmitEmpty}};
};

// Also nested as the "dns" value of a VPNRepairResult.
struct DNSRepairResult {
  std::string Result;
  int64_t TransportsReset = 0;
  int64_t InflightInterrupted = 0;

  using R = DNSRepairResult;
  // Both counts are written even when 0, so a reset that touched nothing shows
  // "transports_reset":0 and "inflight_interrupted":0, and a reader need not tell a missing key
  // from a zero.
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"transports_reset", &R::TransportsReset, json::Always},
                 json::Field{"inflight_interrupted", &R::InflightInterrupted, json::Always}};
};

// Carries the same five text keys as the proxy repair, plus the nested DNS result.
struct VPNRepairResult {
  std::string Result;
  std::string Reason;
  std::string Desired;
  std::string Actual;
  std::string Hint;
  // Unset means there is no DNS result and the "dns" key is left out. A set value with zero counts
  // is something else: it appears with its counts written.
  std::optional<DNSRepairResult> DNS;

  using R = VPNRepairResult;
  static constexpr auto kFields = std::tuple{json::Field{"result", &R::Result, json::Always},
                                             json::Field{"reason", &R::Reason, json::OmitEmpty},
                                             json::Field{"desired", &R::Desired, json::OmitEmpty},
                                             json::Field{"actual", &R::Actual, json::OmitEmpty},
                                             json::Field{"hint", &R::Hint, json::OmitEmpty},
                                             json::Field{"dns", &R::DNS, json::OmitEmpty}};
};

// Shares only "result" and "reason" with the proxy and VPN repairs; code that reads all of them
// cannot count on "desired", "actual" or "hint" here.
struct ControlPlaneHelperRepairResult {
  std::string Result;
  std::string Reason;
  std::string SocketPath;
  std::string LastError;

  using R = ControlPlaneHelperRepairResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"reason", &R::Reason, json::OmitEmpty},
                 json::Field{"socket_path", &R::SocketPath, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

struct ProxyListenResult {
  std::vector<Listener> ProxyListeners;
  bool AppliesOnReconnect = false;

  using R = ProxyListenResult;
  // Neither key is ever dropped: an empty listener list and a false flag are both written out, so
  // the reply has the same shape whatever its values.
  static constexpr auto kFields =
      std::tuple{json::Field{"proxy_listeners", &R::ProxyListeners, json::Always},
                 json::Field{"applies_on_reconnect", &R::AppliesOnReconnect, json::Always}};
};

// The diagnostic log switch.
struct DiagnosticLogConfig {
  bool Enabled = false;
  std::string Level;
  std::vector<std::string> Categories;
  // The zero time is written like any other, so the presence of "until" does not show that an end
  // was set; a reader has to test the value.
  velto::Time Until;

  using R = DiagnosticLogConfig;
  // Only the categories can be missing, when the list is empty. A switched-off log still sends
  // "enabled":false with its level and time.
  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &R::Enabled, json::Always},
                 json::Field{"level", &R::Level, json::Always},
                 json::Field{"categories", &R::Categories, json::OmitEmpty},
                 json::Field{"until", &R::Until, json::Always}};
};

// An instant as the daemon's local clock reads it: written in RFC 3339 with the local zone's UTC
// offset ("2030-01-01T08:00:00+08:00"; "Z" where the offset is 0, and for the zero time).
struct LocalTime {
  // The instant itself, independent of any zone. The offset changes only how it is written, so two
  // values with the same At and different offsets name the same moment.
  velto::Time At;
  // With At at 2030-01-01T00:00:00Z, an offset of 28800 reads as 08:00:00+08:00; zones west of UTC
  // are negative, such as -3600 for one hour. Keeping the number instead of a zone lets a decoded
  // value hold the offset its text named.
  int32_t OffsetSeconds = 0;  // east of UTC

  // The local zone's offset at t.
  static LocalTime Of(velto::Time t);
  std::string FormatRFC3339Nano() const;
};

// Memory classes are byte counts named "/memory/classes/...:bytes".
struct RuntimeMetricsStatus {
  LocalTime CollectedAt;
  RuntimeProcessDiagnostics Process;
  // A map keeps each class name once and iterates in name order.
  std::map<std::string, uint64_t> MemoryClasses;  // class name -> bytes

  using R = RuntimeMetricsStatus;
  // The process record is a struct and is judged by OmitZero, the map by OmitEmpty, so a sample
  // without either still carries its collection time.
  static constexpr auto kFields =
      std::tuple{json::Field{"collected_at", &R::CollectedAt, json::Always},
                 json::Field{"process", &R::Process, json::OmitZero},
                 json::Field{"memory_classes", &R::MemoryClasses, json::OmitEmpty}};
};

struct HeapProfileResult {
  std::string Path;
  int64_t Bytes = 0;
  // Left out when false, so a reader must take a missing "gc" as false.
  bool GC = false;
  LocalTime CollectedAt;

  using R = HeapProfileResult;
  // A size of 0 is left out as well; only the path and the time are certain to be present.
  static constexpr auto kFields = std::tuple{
      json::Field{"path", &R::Path, json::Always}, json::Field{"bytes", &R::Bytes, json::OmitEmpty},
      json::Field{"gc", &R::GC, json::OmitEmpty},
      json::Field{"collected_at", &R::CollectedAt, json::Always}};
};

// The artifact a release recommends for this machine.
struct UpdateArtifact {
  std::string URL;
  std::string SHA256;  // lower-case hexadecimal
  int64_t SizeBytes = 0;

  using R = UpdateArtifact;
  // Each key may be missing, so an artifact with nothing set has no keys at all. Its holder
  // therefore wraps it in an optional to say whether there is one.
  static constexpr auto kFields =
      std::tuple{json::Field{"url", &R::URL, json::OmitEmpty},
                 json::Field{"sha256", &R::SHA256, json::OmitEmpty},
                 json::Field{"size_bytes", &R::SizeBytes, json::OmitEmpty}};
};

// A release's download links; Recommended is the chosen candidate's link.
struct UpdateDownloadDetail {
  std::string Recommended;
  std::string UniversalDownloadLink;
  std::string ARM64DownloadLink;
  std::string AMD64DownloadLink;
  // Unset leaves out the key; the plain links beside it may still be filled, so a reader should
  // not take its absence to mean that there is no download.
  std::optional<UpdateArtifact> RecommendedArtifact;

  using R = UpdateDownloadDetail;
  static constexpr auto kFields =
      std::tuple{json::Field{"recommended", &R::Recommended, json::OmitEmpty},
                 json::Field{"universal_download_link", &R::UniversalDownloadLink, json::OmitEmpty},
                 json::Field{"arm64_download_link", &R::ARM64DownloadLink, json::OmitEmpty},
                 json::Field{"amd64_download_link", &R::AMD64DownloadLink, json::OmitEmpty},
                 json::Field{"recommended_artifact", &R::RecommendedArtifact, json::OmitEmpty}};
};

// The latest release of one platform.
struct UpdateRelease {
  std::string Platform;
  std::string VersionCode;
  std::vector<std::string> ChangeLog;
  UpdateDownloadDetail Download;
  // This flag and the next are dropped when false, so a missing key means false.
  bool IsForceUpgrade = false;
  bool ShouldGrayReleaseUpgrade = false;
  int64_t VersionNum = 0;
  velto::Time ReleaseTime;

  using R = UpdateRelease;
  // The download object and the release time are written even for a default release, while the
  // other keys disappear. A release without data is thus still an object with "download" and
  // "release_time" in it.
  static constexpr auto kFields = std::tuple{
      json::Field{"platform", &R::Platform, json::OmitEmpty},
      json::Field{"version_code", &R::VersionCode, json::OmitEmpty},
      json::Field{"change_log", &R::ChangeLog, json::OmitEmpty},
      json::Field{"download", &R::Download, json::Always},
      json::Field{"is_force_upgrade", &R::IsForceUpgrade, json::OmitEmpty},
      json::Field{"should_gray_release_upgrade", &R::ShouldGrayReleaseUpgrade, json::OmitEmpty},
      json::Field{"version_num", &R::VersionNum, json::OmitEmpty},
      json::Field{"release_time", &R::ReleaseTime, json::Always}};
};

// A release check's answer.
struct UpdateStatus {
  std::string Platform;
  std::string CurrentVersion;
  int64_t CurrentVersionNum = 0;
  bool UpdateAvailable = false;
  // Held by value and always written, so "latest" is present even when it holds no release.
  // Clients have to go by "update_available", not by whether this key exists.
  UpdateRelease Latest;
  velto::Time CheckedAt;

  using R = UpdateStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"platform", &R::Platform, json::OmitEmpty},
                 json::Field{"current_version", &R::CurrentVersion, json::OmitEmpty},
                 json::Field{"current_version_num", &R::CurrentVersionNum, json::OmitEmpty},
                 json::Field{"update_available", &R::UpdateAvailable, json::Always},
                 json::Field{"latest", &R::Latest, json::Always},
                 json::Field{"checked_at", &R::CheckedAt, json::Always}};
};

// The GUI installer download; "state" "idle" when none ran.
struct GUIUpdateDownloadStatus {
  // A default-constructed record has an empty state, not "idle"; whoever fills the record has to
  // set the word.
  std::string State;
  std::string CurrentVersion;
  std::string VersionCode;
  int64_t VersionNum = 0;
  int64_t BytesDownloaded = 0;
  // A total of 0 is left out of the JSON and reads back as 0, so code that works out a percentage
  // must check it before dividing.
  int64_t BytesTotal = 0;
  std::string Egress;
  std::string LocalPath;
  std::string ErrorCode;
  std::string ErrorMessage;
  velto::Time StartedAt;
  velto::Time UpdatedAt;

  using R = GUIUpdateDownloadStatus;
  // Both times are written even when zero, so their keys do not prove that a download started; the
  // state does. Empty texts and zero counts are dropped.
  static constexpr auto kFields =
      std::tuple{json::Field{"state", &R::State, json::Always},
                 json::Field{"current_version", &R::CurrentVersion, json::OmitEmpty},
                 json::Field{"version_code", &R::VersionCode, json::OmitEmpty},
                 json::Field{"version_num", &R::VersionNum, json::OmitEmpty},
                 json::Field{"bytes_downloaded", &R::BytesDownloaded, json::OmitEmpty},
                 json::Field{"bytes_total", &R::BytesTotal, json::OmitEmpty},
                 json::Field{"egress", &R::Egress, json::OmitEmpty},
                 json::Field{"local_path", &R::LocalPath, json::OmitEmpty},
                 json::Field{"error_code", &R::ErrorCode, json::OmitEmpty},
                 json::Field{"error_message", &R::ErrorMessage, json::OmitEmpty},
                 json::Field{"started_at", &R::StartedAt, json::Always},
                 json::Field{"updated_at", &R::UpdatedAt, json::Always}};
};

}  // namespace velto::state

// LocalTime has no kFields because it is a single JSON string, so it needs its own codec. The
// specialisation stands outside velto::state, which does not enclose velto::json, and must be
// visible before code encodes or decodes the records above that hold a LocalTime.
template <>
struct velto::json::JsonCodec<velto::state::LocalTime> {
  static void Encode(json::Encoder& e, const velto::state::LocalTime& v) {
    e.String(v.FormatRFC3339Nano());
  }
  // The instant and the offset the text names.
  static Status Decode(json::Decoder& d, velto::state::LocalTime& out);
  // Both tests look at the instant alone: a zero time with an offset of 28800 still counts as
  // empty and as zero.
  static bool IsEmpty(const velto::state::LocalTime& v) { return v.At.IsZero(); }
  static bool IsZero(const velto::state::LocalTime& v) { return v.At.IsZero(); }
};
