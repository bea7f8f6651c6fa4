#include "platform/nftables/nftables.h"

#include <nftables/libnftables.h>

#include <utility>

#include "base/unicode.h"

namespace velto::nftables {

namespace {

Error libraryError(std::string text) {
  std::string msg = unicode::TrimSpace(text);
  if (msg.empty()) msg = "nftables command failed";
  return Error::Typed(LibraryError{std::move(msg)});
}

}  // namespace

Result<Context> Context::Open() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return std::unexpected(libraryError("nftables context unavailable"));
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    return std::unexpected(libraryError("nftables output buffers unavailable"));
  }
  return Context(ctx);
}

Context::Context(Context&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) nft_ctx_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Context::~Context() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

Result<std::string> Context::run(std::string_view text, bool json, bool dry) {
  if (ctx_ == nullptr) return std::unexpected(libraryError("nftables context is closed"));
  nft_ctx_output_set_flags(ctx_, json ? NFT_CTX_OUTPUT_JSON : 0);
  nft_ctx_set_dry_run(ctx_, dry);
  std::string cmd(text);
  int rc = nft_run_cmd_from_buffer(ctx_, cmd.c_str());
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  nft_ctx_set_dry_run(ctx_, false);
  if (rc != 0) return std::unexpected(libraryError(err));
  return out;
}

Status Context::Run(std::string_view batch) {
  auto r = run(batch, false, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Context::Check(std::string_view batch) {
  auto r = run(batch, false, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Context::ListJSON(std::string_view what) {
  return run("list " + std::string(what), true, false);
}

Result<std::string> Context::ListText(std::string_view what) {
  return run("list " + std::string(what), false, false);
}

}  // namespace velto::nftables
