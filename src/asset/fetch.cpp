#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "asset/asset.h"
#include "base/format.h"
#include "http/http.h"
#include "platform/file/atomic_file.h"

namespace velto::asset {

namespace fs = std::filesystem;

namespace {

constexpr size_t kErrorBodyPreview = 512;

// "<op> <path>: <strerror>", in the manner of the platform's file errors.
Error OSError(std::string_view op, const std::string& path, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path);
}

uint64_t RandomSuffix() {
  uint64_t n = 0;
  if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    n = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

// The temporary file beside the target, removed on every way out unless Keep() was called.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const fs::path& dest) {
    const std::string dir = dest.parent_path().native();
    const std::string base = dest.filename().native();
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string p = (fs::path(dir) / (base + ".download-" + std::to_string(RandomSuffix())));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(p);
        return {};
      }
      if (errno != EEXIST) return Fail(OSError("open", p));
    }
    return Fail(OSError("open", (fs::path(dir) / (base + ".download-*")).native(), EEXIST));
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OSError("write", path_));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status SyncAndClose() {
    if (::fsync(fd_) != 0) return Fail(OSError("sync", path_));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(OSError("close", path_));
    return {};
  }

  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

bool StaleOrMissing(const std::string& path, Duration max_age, Time now) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  Time modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return now.Sub(modified) > max_age;
}

boost::asio::awaitable<Status> FetchHTTPTextToFileAtomicValidated(Context ctx, http::Client client,
                                                                  std::string url, std::string dest,
                                                                  std::string user_agent,
                                                                  Validator validate,
                                                                  size_t max_body) {
  if (Error e = ctx.Err()) co_return Fail(e);
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) co_return Fail(req.error());
  if (!user_agent.empty()) req->header.Set("User-Agent", user_agent);
  // The client reads the body into memory; its limit is what stops an endless or huge answer.
  req->body_limit = max_body;
  Result<http::Response> resp = co_await client.Do(ctx, std::move(*req));
  if (!resp) {
    if (errors::Is(resp.error(), http::ErrBodyTooLarge)) {
      co_return Fail(errors::Errorf("read body: %w", resp.error()));
    }
    co_return Fail(resp.error());
  }
  if (resp->status_code != 200) {
    std::string_view preview(resp->body);
    preview = preview.substr(0, kErrorBodyPreview);
    co_return Fail(errors::Errorf("http %d fetching %s: %s", resp->status_code, url, preview));
  }

  if (Error e = ctx.Err()) co_return Fail(e);
  const fs::path target(dest);
  if (Status s =
          platform::EnsureDir(target.parent_path().empty() ? "." : target.parent_path(), 0755);
      !s) {
    co_return Fail(s.error());
  }
  TempFile tmp;
  if (Status s = tmp.Create(target); !s) co_return Fail(s.error());
  if (Status s = tmp.Write(resp->body); !s) {
    co_return Fail(errors::Errorf("read body: %w", s.error()));
  }
  if (resp->body.empty()) co_return Fail(errors::Errorf("empty response body from %s", url));
  // The bytes are no longer needed in memory once they are on disk; the validator reads the file.
  std::string().swap(resp->body);

  if (validate) {
    std::ifstream in(tmp.path(), std::ios::binary);
    if (!in) co_return Fail(OSError("open", tmp.path()));
    if (Status s = validate(in); !s) {
      co_return Fail(errors::Errorf("validate downloaded asset: %w", s.error()));
    }
  }
  if (Status s = tmp.SyncAndClose(); !s) co_return Fail(s.error());
  if (::chmod(tmp.path().c_str(), 0644) != 0) co_return Fail(OSError("chmod", tmp.path()));
  if (Error e = ctx.Err()) co_return Fail(e);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    co_return Fail(OSError("rename", tmp.path()));
  }
  tmp.Keep();
  co_return Status{};
}

}  // namespace velto::asset
