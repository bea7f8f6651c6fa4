#include "state/profile_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velto::state::detail {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Error OSError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path);
}

Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit) {
  std::string out(limit + 1, '\0');
  size_t len = 0;
  while (len < out.size()) {
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Fail(OSError("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(OSError("readdirent", dir, errno));
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular =
          ::lstat((std::filesystem::path(dir) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back({std::string(name), regular});
  }
}

}  // namespace velto::state::detail
