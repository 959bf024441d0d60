// Edge feedback for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
//
// GCC emits a call to __sanitizer_cov_trace_pc() in every basic block but
// has no inline counters; the libFuzzer runtime reads 8-bit counters. This
// shim hashes each call site into a counter table that it registers with the
// runtime once, before the first input runs. GCC's trace-cmp hooks reach the
// runtime directly (same names as clang's), except those of 64-bit
// comparisons, which pass through this shim first (see below).
//
// A call site is hashed by its offset in the module that holds it, not by its
// address: with address randomisation the module loads at another base on
// every run, and hashing addresses would fold other call sites together each
// time, so one build with one seed would explore differently from run to run.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) uint8_t g_counters[kCounters];
// One (pc, flags) pair per counter; the pcs are synthetic slot numbers.
uintptr_t g_pcs[kCounters * 2];

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) {
      g_pcs[2 * i] = i + 1;
      g_pcs[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + kCounters * 2);
  }
};
[[maybe_unused]] Register g_register;

// The load base of the module that holds `address`; 0 when the loader does
// not know it (then a call site is hashed by its address).
uintptr_t module_base(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Found once, at the first call site reached. The instrumented code is linked
// statically into the fuzz target, so every call site lies in this module.
uintptr_t g_base = 0;
bool g_base_known = false;

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  if (__builtin_expect(!g_base_known, 0)) {
    g_base = module_base(__builtin_return_address(0));
    g_base_known = true;
  }
  const uintptr_t offset = pc - g_base;
  std::size_t slot = (offset ^ (offset >> 16)) & (kCounters - 1);
  ++g_counters[slot];
}

// Comparisons of 64-bit values that are addresses (a pointer against the
// end of its buffer, against null) change with every load of the program, and
// the runtime would take their operands into its value profile and into the
// words it mutates inputs with. Values from 2^32 to 2^48 are user-space
// addresses on x86-64 (the program near 2^46, the ASan heap, the stacks and
// libraries below 2^47); counts and offsets stay below 2^32 and hashes and
// -1 lie above. Those comparisons are left out, the others handed on.
namespace {
bool address_like(uint64_t value) { return value >= (uint64_t{1} << 32) && value < (uint64_t{1} << 48); }
}  // namespace

extern "C" void orvane_fuzzer_runtime_trace_cmp8(uint64_t a, uint64_t b);
extern "C" void orvane_fuzzer_runtime_trace_const_cmp8(uint64_t a, uint64_t b);

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) {
  if (address_like(a) || address_like(b)) return;
  orvane_fuzzer_runtime_trace_cmp8(a, b);
}
extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) {
  if (address_like(a) || address_like(b)) return;
  orvane_fuzzer_runtime_trace_const_cmp8(a, b);
}

// GCC also traces floating-point comparisons, which libFuzzer does not use.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
