#include "engine/packetnet/resolv_conf_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "platform/file/atomic_file.h"

namespace velto::packetnet {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxResolvConf = 1 << 20;
constexpr mode_t kWrittenMode = 0644;

Error pathError(std::string_view op, const fs::path& p, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + p.native());
}

// The original as it was before the first write, and what we wrote since (the text before the
// last change too, as a crash can fall between the record and the file's write).
struct keptResolvConf {
  bool Exists = false;
  bool Symlink = false;
  std::string Target;
  std::string Content;  // hex
  uint32_t Mode = 0;
  std::string Written;   // hex
  std::string Previous;  // hex
  static constexpr auto kFields =
      std::tuple{json::Field{"exists", &keptResolvConf::Exists, json::Always},
                 json::Field{"symlink", &keptResolvConf::Symlink, json::Always},
                 json::Field{"target", &keptResolvConf::Target, json::OmitEmpty},
                 json::Field{"content", &keptResolvConf::Content, json::OmitEmpty},
                 json::Field{"mode", &keptResolvConf::Mode, json::OmitEmpty},
                 json::Field{"written", &keptResolvConf::Written, json::OmitEmpty},
                 json::Field{"previous", &keptResolvConf::Previous, json::OmitEmpty}};
};

std::string toHex(std::string_view s) {
  return hex::Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

Result<std::string> fromHex(std::string_view s) {
  std::optional<std::vector<uint8_t>> b = hex::Decode(s);
  if (!b) return Fail(Error::New("kept resolv.conf: bad hex"));
  return std::string(b->begin(), b->end());
}

}  // namespace

Result<resolvConfFileState> readResolvConfState(const fs::path& p) {
  resolvConfFileState s;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return Fail(pathError("lstat", p, errno));
  }
  s.exists = true;
  if (S_ISLNK(st.st_mode)) {
    s.symlink = true;
    std::error_code ec;
    s.target = fs::read_symlink(p, ec).native();
    if (ec) return Fail(Error::FromCode(ec, "readlink " + p.native()));
    // A dangling link has no content; the link itself is what comes back.
    if (Result<std::string> c = platform::ReadFile(p, kMaxResolvConf)) s.content = *c;
    return s;
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(p.native() + " is not a regular file"));
  Result<std::string> c = platform::ReadFile(p, kMaxResolvConf);
  if (!c) return Fail(c.error());
  s.content = std::move(*c);
  s.mode = st.st_mode & 07777;
  return s;
}

// Replaced atomically; a file that is a mount point (rename gives EBUSY) or that is writable in a
// read-only folder (a file bound writable over a read-only /etc: no temporary file can be made
// beside it) is rewritten in place.
Status writeResolvConfFile(const fs::path& p, std::string_view data, mode_t mode) {
  Status st = platform::WriteFileAtomic(p, data, {.mode = mode, .what = "resolv.conf"});
  if (st) return st;
  const std::error_code code = errors::CodeOf(st.error());
  if (code != std::errc::device_or_resource_busy && code != std::errc::read_only_file_system) {
    return st;
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", p, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(pathError("write", p, e));
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(pathError("sync", p, errno));
  return {};
}

namespace {

Status restoreLink(const fs::path& p, const std::string& target) {
  fs::path tmp = p.parent_path() / ("." + p.filename().native() + ".velto-link");
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(pathError("symlink", tmp, errno));
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(pathError("rename", p, e));
  }
  return {};
}

Status removeKept(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(pathError("remove", p, errno));
  return {};
}

bool safePiece(std::string_view s) {
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= ' ' || c == 0x7f; });
}

void addOnce(std::vector<std::string>& out, std::string s) {
  if (safePiece(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

}  // namespace

std::string resolvConfText(const std::vector<linkDNSEntry>& links) {
  std::vector<std::string> servers, search;
  for (const linkDNSEntry& e : links) {
    for (const linkDNSFamily* f : {&e.IPv4, &e.IPv6}) {
      for (const OptAddr& a : parseWindowsDNSNameServers(f->NameServer))
        addOnce(servers, a.String());
    }
  }
  for (const linkDNSEntry& e : links) {
    if (e.IPv4.NameServer.empty() && e.IPv6.NameServer.empty()) continue;
    for (const linkDNSFamily* f : {&e.IPv4, &e.IPv6}) {
      for (std::string& d : parseWindowsDNSSearchList(f->SearchList)) addOnce(search, d);
    }
  }
  return resolvConfTextOf(servers, search);
}

Result<std::shared_ptr<resolvConfDNS>> resolvConfDNS::Open(Options opts) {
  if (!opts.store || opts.kept.empty())
    return Fail(Error::New("resolv.conf DNS requires a store and a kept path"));
  return std::shared_ptr<resolvConfDNS>(new resolvConfDNS(std::move(opts)));
}

Status resolvConfDNS::Set(const std::string& name, int index, AddressFamily family,
                          const windowsDNSSettings& dns) {
  std::lock_guard lk(mu_);
  if (Status st = opts_.store->Set(name, index, family, dns); !st) return st;
  return sync();
}

Status resolvConfDNS::Repair() {
  std::lock_guard lk(mu_);
  return restore();
}

namespace {

Result<std::optional<keptResolvConf>> loadKept(const fs::path& p) {
  Result<std::string> data = platform::ReadRegularFile(p, kMaxResolvConf * 4);
  if (!data) {
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory)
      return std::optional<keptResolvConf>();
    return Fail(errors::Errorf("read kept resolv.conf: %w", data.error()));
  }
  keptResolvConf k;
  if (Status st = json::Unmarshal(*data, k); !st)
    return Fail(errors::Errorf("decode kept resolv.conf: %w", st.error()));
  return std::optional<keptResolvConf>(std::move(k));
}

Status saveKept(const fs::path& p, const keptResolvConf& k) {
  return platform::WriteFileAtomic(
      p, json::Marshal(k), {.mode = 0600, .create_parent = true, .what = "kept resolv.conf"});
}

// The file is still what we wrote (or, after a crash before the write, the original itself).
bool ours(const resolvConfFileState& cur, const keptResolvConf& k) {
  if (!cur.exists) return !k.Exists;
  if (cur.symlink) return k.Symlink && cur.target == k.Target;
  std::string hex = toHex(cur.content);
  return hex == k.Written || (!k.Previous.empty() && hex == k.Previous) ||
         (k.Exists && !k.Symlink && hex == k.Content);
}

}  // namespace

Status resolvConfDNS::sync() {
  std::vector<linkDNSEntry> links = opts_.store->Entries();
  bool any = std::any_of(links.begin(), links.end(), [](const linkDNSEntry& e) {
    return !parseWindowsDNSNameServers(e.IPv4.NameServer).empty() ||
           !parseWindowsDNSNameServers(e.IPv6.NameServer).empty();
  });
  if (!any) {
    yielded_ = false;
    return restore();
  }
  if (yielded_) return {};
  std::string text = resolvConfText(links);
  Result<std::optional<keptResolvConf>> kept = loadKept(opts_.kept);
  if (!kept) return Fail(kept.error());
  Result<resolvConfFileState> cur = readResolvConfState(opts_.resolv_conf);
  if (!cur) return Fail(cur.error());
  keptResolvConf k;
  if (*kept) {
    k = **kept;
    if (!ours(*cur, k)) {
      if (opts_.warn)
        opts_.warn(opts_.resolv_conf.native() +
                   " changed since velto wrote it; it is left as it is");
      yielded_ = true;
      return removeKept(opts_.kept);
    }
    if (!cur->symlink && cur->exists && toHex(cur->content) == toHex(text)) return {};
    k.Previous = k.Written;
  } else {
    k = {.Exists = cur->exists,
         .Symlink = cur->symlink,
         .Target = cur->target,
         .Content = toHex(cur->content),
         .Mode = cur->mode};
  }
  k.Written = toHex(text);
  if (Status st = saveKept(opts_.kept, k); !st) return st;
  return writeResolvConfFile(opts_.resolv_conf, text, kWrittenMode);
}

Status resolvConfDNS::restore() {
  Result<std::optional<keptResolvConf>> kept = loadKept(opts_.kept);
  if (!kept) return Fail(kept.error());
  if (!*kept) return {};
  const keptResolvConf& k = **kept;
  Result<resolvConfFileState> cur = readResolvConfState(opts_.resolv_conf);
  if (!cur || !ours(*cur, k)) {
    if (opts_.warn)
      opts_.warn(opts_.resolv_conf.native() + " changed since velto wrote it; it is left as it is");
    return removeKept(opts_.kept);
  }
  resolvConfFileState original{
      .exists = k.Exists, .symlink = k.Symlink, .target = k.Target, .mode = mode_t(k.Mode)};
  if (k.Exists && !k.Symlink) {
    Result<std::string> content = fromHex(k.Content);
    if (!content) return Fail(content.error());
    original.content = std::move(*content);
  }
  if (Status st = writeResolvConfState(opts_.resolv_conf, original); !st) return st;
  return removeKept(opts_.kept);
}

Status writeResolvConfState(const fs::path& p, const resolvConfFileState& state) {
  if (!state.exists) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(pathError("remove", p, errno));
    return {};
  }
  if (state.symlink) return restoreLink(p, state.target);
  return writeResolvConfFile(p, state.content, state.mode);
}

std::string resolvConfTextOf(const std::vector<std::string>& servers,
                             const std::vector<std::string>& search) {
  std::string out =
      "# Written by velto while it is connected; the original comes back when it disconnects.\n";
  for (const std::string& s : servers) {
    if (safePiece(s)) out += "nameserver " + s + "\n";
  }
  std::string line;
  for (const std::string& d : search) {
    if (safePiece(d)) line += " " + d;
  }
  if (!line.empty()) out += "search" + line + "\n";
  return out;
}

}  // namespace velto::packetnet
