/*
 * Seals a password into base64 text that can sit in the saved state, and opens such text again.
 * Both directions initialise libsodium first, then get the key from ensureCredentialsKey, which
 * reads it from disk on each call and creates it when the file is missing. The decoded text is one
 * buffer laid out as nonce, authentication tag and ciphertext, so sealing and opening must agree
 * on these offsets.
 */
#include "state/remembered_password.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/secret_bytes.h"
#include "platform/file/atomic_file.h"
#include "state/profile_files.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using detail::OSError;

constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
// ensureCredentialsKey returns a plain 32-byte array and stored texts depend on the nonce and tag
// sizes, so a differing library constant must stop the build.
static_assert(kKeySize == 32 && kNonceSize == 24 && crypto_secretbox_MACBYTES == 16);

// A short count is an error, because the rest of the buffer would keep the zeros it was created
// with and weaken the key or nonce.
Status FillRandom(std::span<uint8_t> buf) {
  Result<size_t> n = config::randomRead(buf);
  if (!n) return Fail(n.error());
  if (*n != buf.size()) return Fail(errors::New("short random read"));
  return {};
}

// Missing is kept apart from errors because only it leads to a new key; a permission or I/O error
// ends the call.
enum class KeyRead { kFound, kMissing };

// Reads the key file: found (key filled), missing, or an error.
Result<KeyRead> ReadKey(const std::string& path, std::array<uint8_t, kKeySize>& key) {
  // Read straight into wiped memory: a std::string's buffer would keep the key after it is freed.
  SecretBytes buf(kKeySize + 1);
  size_t len = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return KeyRead::kMissing;
    return Fail(errors::Errorf("read credentials key: %w", OSError("open", path, errno)));
  }
  // The buffer holds one byte more than a key so that an overlong file is noticed: a 32-byte file
  // ends with len 32, a 4096-byte one with 33, which fails the size check.
  while (len < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      Error err = OSError("read", path, errno);
      ::close(fd);
      return Fail(errors::Errorf("read credentials key: %w", err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(len);
  const SecretBytes* data = &buf;
  if (data->size() != kKeySize) {
    // The read stops one byte past the key's size; the file's own size is what the user needs.
    size_t size = data->size();
    struct stat st;
    // If stat fails, the message falls back to the count read, at most 33.
    if (::stat(path.c_str(), &st) == 0) size = static_cast<size_t>(st.st_size);
    return Fail(errors::Errorf("credentials key has unexpected size %d", size));
  }
  std::copy(data->begin(), data->end(), key.begin());
  return KeyRead::kFound;
}

// Writes the key to a flushed temporary file and links it into place only when no key file
// exists. False (and no error) when another process got there first.
Result<bool> CreateKeyFile(const std::string& path, std::span<const uint8_t> key) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use; only that case is retried, with a new suffix, up to 100
  // times.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The process ID plus the attempt number stays as the suffix if the random source fails, so
    // each retry still tries another name.
    uint32_t suffix = static_cast<uint32_t>(::getpid()) + static_cast<uint32_t>(attempt);
    (void)config::randomRead(std::span(reinterpret_cast<uint8_t*>(&suffix), sizeof suffix));
    tmp = (dir / ("." + target.filename().native() + ".tmp-" + std::to_string(suffix))).native();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  // Callers build the error from errno before this runs, so close and unlink cannot disturb it.
  auto fail = [&](Error err) -> Result<bool> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The umask may have cleared bits of the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(OSError("chmod", tmp, errno));
  size_t off = 0;
  while (off < key.size()) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OSError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the final name exists, or a crash could leave a key
  // file that is empty or cut short.
  if (::fsync(fd) != 0) return fail(OSError("sync", tmp, errno));
  const int closed = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the same descriptor number
  // twice.
  fd = -1;
  if (closed != 0) return fail(OSError("close", tmp, errno));

  // link() never replaces an existing name; renameat2 with RENAME_NOREPLACE serves file systems
  // without hard links.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink below may overwrite errno. That unlink drops the second name
  // after a link, and finds nothing after a successful rename.
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return Fail(OSError("link " + tmp, path, err));
  }
  (void)platform::SyncDir(dir);
  // A failed directory sync is ignored, since the complete key already stands under its name.
  return true;
}

// Safe to call from any thread and any number of times.
void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

Time nowUTC() { return Time::FromSys(std::chrono::system_clock::now()); }

// Tries to read, then to create, then to read once more if another process won. The caller gets a
// copy of the key and has to wipe it after use.
Result<std::array<uint8_t, 32>> ensureCredentialsKey(const config::Paths& paths) {
  const std::string& path = paths.CredentialsKeyFile;
  if (path.empty()) return Fail(errors::New("credentials key file path is empty"));
  if (Status s = config::EnsurePaths(paths); !s) return Fail(s.error());

  std::array<uint8_t, kKeySize> key{};
  Result<KeyRead> read = ReadKey(path, key);
  if (!read) return Fail(read.error());
  if (*read == KeyRead::kFound) return key;

  if (Status s = FillRandom(key); !s) {
    return Fail(errors::Errorf("generate credentials key: %w", s.error()));
  }
  Result<bool> created = CreateKeyFile(path, key);
  if (!created) return Fail(errors::Errorf("write credentials key: %w", created.error()));
  if (*created) return key;
  // Another process made the key meanwhile: use that one.
  read = ReadKey(path, key);
  if (!read) return Fail(read.error());
  // A file that vanished between the lost race and this read is reported as ENOENT instead of
  // starting another round.
  if (*read == KeyRead::kMissing) {
    return Fail(errors::Errorf("read credentials key: %w", OSError("open", path, ENOENT)));
  }
  return key;
}

Result<SavedCredentials> StoreRememberedPassword(std::string_view username,
                                                 std::string_view password,
                                                 const config::Paths& paths) {
  InitSodium();
  Result<std::array<uint8_t, 32>> key = ensureCredentialsKey(paths);
  if (!key) return Fail(key.error());
  // An 8-byte password needs 24 + 16 + 8 = 48 bytes.
  std::vector<uint8_t> box(kNonceSize + crypto_secretbox_MACBYTES + password.size());
  // The same key seals every password, so each call needs a fresh nonce; it is stored in front
  // because opening needs it.
  if (Status s = FillRandom(std::span(box.data(), kNonceSize)); !s) {
    return Fail(errors::Errorf("generate credentials nonce: %w", s.error()));
  }
  crypto_secretbox_easy(box.data() + kNonceSize, reinterpret_cast<const uint8_t*>(password.data()),
                        password.size(), box.data(), key->data());
  sodium_memzero(key->data(), key->size());

  // The length macro counts the terminating zero: 48 bytes give 65, cut to 64 characters below.
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero

  SavedCredentials saved;
  saved.Username = std::string(username);
  saved.EncryptedPassword = std::move(text);
  saved.SavedAt = nowUTC();
  return saved;
}

Result<std::string> LoadRememberedPassword(const std::optional<SavedCredentials>& saved,
                                           const config::Paths& paths) {
  // Checked before the key is fetched, so a call with nothing to open does not create a key file.
  if (!saved || saved->EncryptedPassword.empty()) {
    return Fail(errors::New("remembered password is empty"));
  }
  InitSodium();
  Result<std::array<uint8_t, 32>> key = ensureCredentialsKey(paths);
  if (!key) return Fail(key.error());

  const std::string& text = saved->EncryptedPassword;
  // Base64 decodes to fewer bytes than its text has, so the text's size is enough.
  std::vector<uint8_t> box(text.size());
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks are skipped. Given an end pointer, the decoder can succeed and stop at a foreign
  // character, so the end must also be compared with the text's end.
  if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail(
        errors::Errorf("decode remembered password: %w", errors::New("illegal base64 data")));
  }
  box.resize(len);
  if (box.size() < kNonceSize) {
    return Fail(errors::New("remembered password ciphertext is too short"));
  }
  const size_t sealed = box.size() - kNonceSize;
  // Without room for the tag, the subtraction below would wrap around. A 30-byte box leaves 6
  // bytes here and fails; a 48-byte box leaves 24, hence an 8-byte password.
  if (sealed < crypto_secretbox_MACBYTES) {
    return Fail(errors::New("open remembered password: authentication failed"));
  }
  std::string password(sealed - crypto_secretbox_MACBYTES, '\0');
  const int rc =
      crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(password.data()),
                                 box.data() + kNonceSize, sealed, box.data(), key->data());
  sodium_memzero(key->data(), key->size());
  // A wrong key and altered data both end here. An empty password is valid: its 40-byte box opens
  // to an empty string.
  if (rc != 0) return Fail(errors::New("open remembered password: authentication failed"));
  return password;
}

}  // namespace velto::state
