// The kernel's packet filter through libnftables: one context per caller, a batch of commands
// as one transaction, a listing as JSON, the library's own error text.
//
//   auto ctx = nftables::Context::Open();        // in the calling thread's network namespace
//   if (auto st = ctx->Run("add table inet t"); !st) ...  // st.error() carries LibraryError
//   auto json = ctx->ListJSON("table inet t");
//
// Ownership and threads: a Context owns its netlink socket, close-on-exec. The socket lives in
// the network namespace of the thread that opened it, and a table made with "flags owner" through
// it lasts exactly as long as the socket: closing the context (or the process dying) removes the
// table, and no other socket may change it. A Context is move-only and used by one thread at a
// time; separate contexts may run beside each other (the kernel serialises their transactions).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

struct nft_ctx;

namespace velto::nftables {

// The typed payload of a failure the library reported: its error text, trimmed. The firewall
// above locates it once where it was received.
struct LibraryError {
  std::string message;
  std::string Error() const { return message; }
};

class Context {
 public:
  // Fails when the library cannot make a context (out of memory, no netlink).
  static Result<Context> Open();
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Runs the commands of batch (nft's file syntax) as one transaction: all or nothing.
  Status Run(std::string_view batch);
  // Parses and checks batch against the kernel without committing it ("nft -c").
  Status Check(std::string_view batch);
  // "list <what>" in JSON ("ruleset inet", "table inet velto_killswitch"), protocols as numbers
  // ("meta l4proto" 6, not "tcp").
  Result<std::string> ListJSON(std::string_view what);
  // "list <what>" in nft's own text form. Needed beside JSON: this library version cannot print
  // an owner table made by another socket as JSON (its output stops at the table's flags).
  Result<std::string> ListText(std::string_view what);
  // "list <what>" in text form as "nft -a -p -y" prints it: each object's handle ("# handle 7"),
  // protocols and chain priorities as numbers. About half the library's work of the JSON form.
  Result<std::string> ListNumericText(std::string_view what);

 private:
  explicit Context(nft_ctx* ctx) : ctx_(ctx) {}
  Result<std::string> run(std::string_view text, unsigned flags, bool dry);
  nft_ctx* ctx_ = nullptr;
};

}  // namespace velto::nftables
