// The tables of the conditioning's kernels, and the choice between them.
#include "signal/kernels.h"

#include <cstdlib>
#include <string_view>

#include "signal/kernel_forms.h"

namespace vesko {

// Gathers the kernel forms into constant tables, filled by position in the member order of
// ConditioningKernels, and settles on one table for the process.
const ConditioningKernels& PlainKernels() {
  static constexpr ConditioningKernels kPlain{kernels::SumsPlain, kernels::FilteredPlain, kernels::NarrowedPlain,
                                              kernels::MasksPlain, kernels::ExpandPlain};
  return kPlain;
}

const ConditioningKernels& BaselineKernels() {
#if defined(__SSE2__)
  static constexpr ConditioningKernels kBaseline{kernels::SumsPlain, kernels::FilteredSse2, kernels::NarrowedSse2,
                                                 kernels::MasksSse2, kernels::ExpandSse2};
  return kBaseline;
#else
  return PlainKernels();
#endif
}

// Taking this table is harmless on any x86 processor; calling its entries needs AVX2, which is not
// checked here.
const ConditioningKernels& Avx2Kernels() {
#if defined(__x86_64__) || defined(__i386__)
  static constexpr ConditioningKernels kAvx2{kernels::SumsAvx2, kernels::FilteredAvx2, kernels::NarrowedAvx2,
                                             kernels::MasksAvx2, kernels::ExpandAvx2};
  return kAvx2;
#else
  return PlainKernels();
#endif
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// VESKO_CPU=baseline keeps to the baseline build, so that it can be tested on any machine.
const ConditioningKernels& ChosenKernels() {
  // Initialised on the first call, even with several threads calling, so a later change to
  // VESKO_CPU has no effect.
  static const ConditioningKernels& chosen = [&]() -> const ConditioningKernels& {
    const char* cpu = std::getenv("VESKO_CPU");
    // getenv gives null when the variable is unset, so cpu is tested before a string_view is made
    // from it. The match is exact: "Baseline" still leaves AVX2 on.
    return HasAvx2() && !(cpu && std::string_view(cpu) == "baseline") ? Avx2Kernels() : BaselineKernels();
  }();
  return chosen;
}

}  // namespace vesko
