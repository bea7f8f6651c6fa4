#include "platform/nftables/nftables.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <cstdlib>
#include <utility>

#include "base/unicode.h"

namespace velto::nftables {

namespace {

// The library is opened the first time a context is made, not linked: it drags in four more
// libraries (libnftnl, libxtables, libjansson, libgmp) whose loading and relocation would cost
// every start of the command line, which never touches the packet filter.
// clang-format off
#define VELTO_NFT_FUNCTIONS(X) \
  X(nft_ctx_new) \
  X(nft_ctx_free) \
  X(nft_ctx_buffer_output) \
  X(nft_ctx_buffer_error) \
  X(nft_ctx_output_set_flags) \
  X(nft_ctx_set_dry_run) \
  X(nft_run_cmd_from_buffer) \
  X(nft_ctx_get_output_buffer) \
  X(nft_ctx_get_error_buffer)
// clang-format on

struct nftLibrary {
#define VELTO_NFT_POINTER(name) decltype(&::name) name = nullptr;
  VELTO_NFT_FUNCTIONS(VELTO_NFT_POINTER)
#undef VELTO_NFT_POINTER
  std::string missing;  // empty when every function was found
};

// Never closed: contexts may live until the process ends.
const nftLibrary& nft() {
  static const nftLibrary lib = [] {
    nftLibrary l;
    void* h = ::dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      l.missing = why != nullptr ? why : "libnftables.so.1 not found";
      return l;
    }
#define VELTO_NFT_LOOKUP(name)                                     \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name)); \
  if (l.name == nullptr && l.missing.empty()) l.missing = "libnftables.so.1 lacks " #name;
    VELTO_NFT_FUNCTIONS(VELTO_NFT_LOOKUP)
#undef VELTO_NFT_LOOKUP
    return l;
  }();
  return lib;
}

Error libraryError(std::string text) {
  std::string msg = unicode::TrimSpace(text);
  if (msg.empty()) msg = "nftables command failed";
  return Error::Typed(LibraryError{std::move(msg)});
}

// The library opens its netlink socket without close-on-exec, and a context may live as long as
// the daemon (a DNS guard's owner table, the kill switch's checks), so every process the daemon
// starts would inherit it. Each netfilter netlink socket of this process that lacks the flag gets
// it: all of them come from the library, and none is meant for a child. A process started from
// another thread between the library's socket() and this still inherits it; its lifetime is then
// the child's exec, not the context's.
void closeNetfilterSocketsOnExec() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    int domain = 0, protocol = 0;
    socklen_t dl = sizeof domain, pl = sizeof protocol;
    if (fd == own || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl) != 0 ||
        domain != AF_NETLINK || ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &pl) != 0 ||
        protocol != NETLINK_NETFILTER) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

Result<Context> Context::Open() {
  const nftLibrary& lib = nft();
  if (!lib.missing.empty()) {
    return std::unexpected(libraryError("nftables library unavailable: " + lib.missing));
  }
  nft_ctx* ctx = lib.nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return std::unexpected(libraryError("nftables context unavailable"));
  closeNetfilterSocketsOnExec();
  if (lib.nft_ctx_buffer_output(ctx) != 0 || lib.nft_ctx_buffer_error(ctx) != 0) {
    lib.nft_ctx_free(ctx);
    return std::unexpected(libraryError("nftables output buffers unavailable"));
  }
  return Context(ctx);
}

Context::Context(Context&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) nft().nft_ctx_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Context::~Context() {
  if (ctx_ != nullptr) nft().nft_ctx_free(ctx_);
}

Result<std::string> Context::run(std::string_view text, unsigned flags, bool dry) {
  if (ctx_ == nullptr) return std::unexpected(libraryError("nftables context is closed"));
  nft().nft_ctx_output_set_flags(ctx_, flags);
  nft().nft_ctx_set_dry_run(ctx_, dry);
  std::string cmd(text);
  int rc = nft().nft_run_cmd_from_buffer(ctx_, cmd.c_str());
  std::string out = nft().nft_ctx_get_output_buffer(ctx_);
  std::string err = nft().nft_ctx_get_error_buffer(ctx_);
  nft().nft_ctx_set_dry_run(ctx_, false);
  if (rc != 0) return std::unexpected(libraryError(err));
  return out;
}

namespace {
// A protocol printed by name costs the C library a read of /etc/protocols (about a dozen per
// listing of the kill switch); no reader of a listing looks at one.
constexpr unsigned kJSONListing = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_NUMERIC_PROTO;
constexpr unsigned kNumericText =
    NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_NUMERIC_PROTO | NFT_CTX_OUTPUT_NUMERIC_PRIO;
}  // namespace

Status Context::Run(std::string_view batch) {
  auto r = run(batch, 0, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Context::Check(std::string_view batch) {
  auto r = run(batch, 0, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Context::ListJSON(std::string_view what) {
  return run("list " + std::string(what), kJSONListing, false);
}

Result<std::string> Context::ListText(std::string_view what) {
  return run("list " + std::string(what), 0, false);
}

Result<std::string> Context::ListNumericText(std::string_view what) {
  return run("list " + std::string(what), kNumericText, false);
}

}  // namespace velto::nftables
