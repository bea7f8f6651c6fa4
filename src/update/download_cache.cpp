// The installer cache folder: its preparation, the clean-up of temporary files, the check of a
// cached installer, the resolved download's validation and the overall time-out.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "update/download.h"

namespace velto::update {
namespace {

// Takes the error number as an argument so that a caller can save errno before other calls
// overwrite it, as verifyGUIUpdateFile does.
Error ErrnoError(int err, std::string_view what) {
  return Error::FromCode(std::error_code(err, std::system_category()), what);
}

// Accepts both letter cases and needs exactly 64 characters, the length of 32 bytes in hex.
// Surrounding spaces fail, so callers trim first.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Changes only the bytes A to Z, whatever the locale: 'A' (65) becomes 'a' (97). Bytes of
// multi-byte UTF-8 characters stay as they are.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

Error NewGUIUpdateDownloadJobError(std::string_view code, std::string_view message,
                                   bool retryable) {
  return Error::Typed(GUIUpdateDownloadJobError{.Code = unicode::TrimSpace(code),
                                                .Message = unicode::TrimSpace(message),
                                                .Retryable = retryable});
}

bool credentialFreeHTTPSURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (LowerASCII(u->scheme()) != "https") return false;
  if (u->encoded_host().empty()) return false;
  return !u->has_userinfo();
}

// A count of 4 still passes and 5 is refused. The target gets the same URL check as the first
// link, so a redirect cannot lead from HTTPS down to plain HTTP.
Status guiUpdateRedirectPolicy(std::string_view next_url, int requests_so_far) {
  if (requests_so_far > 4) return Fail(Error::New("too many update download redirects"));
  if (!credentialFreeHTTPSURL(next_url)) {
    return Fail(Error::New("update download redirect is not a credential-free HTTPS URL"));
  }
  return {};
}

// Normalises *d in place before the checks, so the trimmed fields and the lower-case digest remain
// even when a later check fails. FileName is the exception: it is judged exactly as received.
Status validateGUIUpdateResolvedDownload(GUIUpdateResolvedDownload* d) {
  if (d == nullptr) return Fail(Error::New("release metadata is missing"));
  d->VersionCode = unicode::TrimSpace(d->VersionCode);
  d->Artifact.URL = unicode::TrimSpace(d->Artifact.URL);
  d->Artifact.SHA256 = LowerASCII(unicode::TrimSpace(d->Artifact.SHA256));
  if (d->VersionCode.empty() || d->VersionNum <= 0) {
    return Fail(Error::New("release version metadata is incomplete"));
  }
  // The name must be a single path component, so that joining it to a folder stays in that folder.
  // A NUL byte is refused because C file calls would stop reading the name there.
  const std::string& name = d->FileName;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(Error::New("installer filename is invalid"));
  }
  if (!credentialFreeHTTPSURL(d->Artifact.URL)) {
    return Fail(Error::New("installer URL must be HTTPS without credentials"));
  }
  if (d->Artifact.SizeBytes <= 0) return Fail(Error::New("installer size must be positive"));
  if (!IsHex64(d->Artifact.SHA256)) {
    return Fail(Error::New("installer SHA-256 must contain 64 hexadecimal characters"));
  }
  return {};
}

// Allows one second per 32768 bytes plus 120 seconds, held between 600 and 7200. For 104857600
// bytes that is 3200 + 120 = 3320 seconds; up to 15 MiB the lower bound applies, and a negative
// size counts as zero.
Duration guiUpdateDownloadTimeout(int64_t size_bytes) {
  int64_t secs = std::max<int64_t>(size_bytes, 0) / 32768 + 120;
  secs = std::clamp<int64_t>(secs, 600, 7200);
  return std::chrono::seconds(secs);
}

// An existing folder is no error, so this can run before each download. The owner and mode are
// then read and set through one descriptor, so they concern the same folder throughout.
Status prepareGUIUpdateDownloadDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::FromCode(ec, "create " + dir));
  // Opened without following a link: the folder itself gets the owner and mode, never what a
  // link planted in its place points to.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + dir));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, "stat " + dir));
  // Ownership is changed only when it differs, so a process that already owns the folder does not
  // need the right to change owners.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return Fail(ErrnoError(errno, "chown " + dir));
  }
  // The mask includes the set-id and sticky bits, so 02755 is also reset to 0755. A new folder may
  // need this too: under a umask of 077 it is created as 0700.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) {
    return Fail(ErrnoError(errno, "chmod " + dir));
  }
  return {};
}

Status removeStaleGUIUpdatePartFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::FromCode(ec, "read " + dir));
  // Names are gathered first and removed afterwards, because deleting entries during a directory
  // scan leaves it open which entries the scan still returns.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : it) {
    // is_directory follows links, so a link to a folder is skipped, while a link to a file is
    // removed as a link and its target stays.
    if (entry.is_directory(ec)) continue;
    if (entry.path().filename().string().find(".part-") == std::string::npos) continue;
    stale.push_back(entry.path());
  }
  for (const auto& p : stale) {
    // A file that has already gone counts as removed. The first other failure ends the clean-up
    // and leaves the remaining files in place.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError(errno, "remove " + p.string()));
    }
  }
  return {};
}

// Compares the size before hashing, so a truncated file is refused without being read. The missing
// flag is optional and becomes true only when the path does not exist; any other failure leaves it
// false.
Status verifyGUIUpdateFile(const std::string& path, std::string_view sha256, int64_t size,
                           bool* missing) {
  if (missing != nullptr) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Saved at once, since building the message below may change errno.
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return Fail(ErrnoError(err, "open " + path));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, "stat " + path));
  // The size check and the hash use the same descriptor, so replacing the path in between cannot
  // pair one file's size with another's content.
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return Fail(Error::New("cached installer size mismatch"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256 unavailable"));
  }
  // A fixed 256 KiB buffer keeps memory use independent of the installer's size.
  std::vector<unsigned char> buf(size_t{256} << 10);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got = hex::Encode(std::span<const uint8_t>(digest, len));
  // This compares text, so the expected digest is brought to lower case and hex::Encode must give
  // lower-case digits.
  if (got != LowerASCII(unicode::TrimSpace(sha256))) {
    return Fail(Error::New("cached installer checksum mismatch"));
  }
  return {};
}

}  // namespace velto::update
