// The kill-switch check on an installed 50-rule table, in a network namespace the benchmark makes
// for itself (root; without it both halves skip). Ours: the guard's Status (the library context
// it keeps, the inet ruleset listed in process in nft's text form and read, the check). Reference:
// the plain in-process way, one libnftables context of its own made once, `list table inet
// velto_killswitch` with JSON output, the JSON listing's parse and the same check.
#include <benchmark/benchmark.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "engine/firewall/guards.h"
#include "engine/firewall/killswitch_filters.h"
#include "engine/firewall/nft_text.h"

namespace {

using namespace velto;

const engine::KillSwitchState kOn{.Enabled = true, .AllowLAN = true};

// Moves this (single-threaded) benchmark process into a namespace of its own, once, and installs
// the kill switch there; false without root.
bool Prepared(firewall::Engine& engine) {
  static const bool ok = [&] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    firewall::KillSwitchGuard g(engine,
                                {.resolveInterface = [](const Context&, const std::string&) {
                                  return Result<uint32_t>(7u);
                                }});
    return !g.Enable(Context::Background(), kOn).Err;
  }();
  return ok;
}

firewall::Engine& TheEngine() {
  static std::unique_ptr<firewall::Engine> e = firewall::NewNftablesEngine();
  return *e;
}

void BM_KillSwitchCheck_Ours(benchmark::State& state) {
  if (!Prepared(TheEngine())) {
    state.SkipWithError("skip: needs root for a network namespace of its own");
    return;
  }
  firewall::KillSwitchGuard g(TheEngine());
  for (auto _ : state) {
    engine::KillSwitchStatus s = g.Status(Context::Background(), kOn);
    if (s.Guard != "active") {
      state.SkipWithError("the kill switch is not active");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KillSwitchCheck_Reference(benchmark::State& state) {
  if (!Prepared(TheEngine())) {
    state.SkipWithError("skip: needs root for a network namespace of its own");
    return;
  }
  nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (nft == nullptr || nft_ctx_buffer_output(nft) != 0 || nft_ctx_buffer_error(nft) != 0) {
    state.SkipWithError("no libnftables context");
    if (nft != nullptr) nft_ctx_free(nft);
    return;
  }
  // The same listing as the engine asks for: JSON with protocols as numbers (names are looked up
  // in the system's protocol table, which neither check reads).
  nft_ctx_output_set_flags(nft, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_NUMERIC_PROTO);
  for (auto _ : state) {
    if (nft_run_cmd_from_buffer(nft, "list table inet velto_killswitch") != 0) {
      state.SkipWithError("the reference listing failed");
      break;
    }
    Result<firewall::nft::Listing> l = firewall::nft::ParseListing(nft_ctx_get_output_buffer(nft));
    if (!l || !firewall::KillSwitchFiltersActive(firewall::nft::KeyedFilters(*l), kOn)) {
      state.SkipWithError("the reference check failed");
      break;
    }
  }
  nft_ctx_free(nft);
  state.SetItemsProcessed(state.iterations());
}

// Wall time: both halves wait on the kernel's netlink answers.
BENCHMARK(BM_KillSwitchCheck_Ours)->UseRealTime();
BENCHMARK(BM_KillSwitchCheck_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
