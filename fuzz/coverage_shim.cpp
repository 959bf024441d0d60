// Edge feedback for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
//
// GCC emits a call to __sanitizer_cov_trace_pc() in every basic block but
// has no inline counters; the libFuzzer runtime reads 8-bit counters. This
// shim hashes each call site into a counter table that it registers with the
// runtime once, before the first input runs. GCC's trace-cmp hooks reach the
// runtime directly (same names as clang's).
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

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::size_t slot = (pc ^ (pc >> 16)) & (kCounters - 1);
  ++g_counters[slot];
}

// GCC also traces floating-point comparisons, which libFuzzer does not use.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
