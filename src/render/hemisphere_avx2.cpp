// Hemisphere kernels for AVX2 with FMA, matching glibc's sincosf built with FMA (which glibc
// picks exactly when both are usable). Built with -mavx2 -mfma; called only after that check.
#if defined(__x86_64__)

#include <immintrin.h>

#include "render/hemisphere_kernels.h"

namespace Sprell {
namespace {

struct Avx2Fma {
    using F = __m256;
    using D = __m256d;
    using U = std::uint32_t __attribute__((vector_size(32)));
    static constexpr int kFloatLanes = 8;
    static constexpr int kDoubleLanes = 4;
    static constexpr bool kFma = true;
    static constexpr const char* kNames[] = {"avx2+fma, rational acosf",
                                             "avx2+fma, correctly rounded acosf"};

    static F sqrt(F x) { return _mm256_sqrt_ps(x); }
    static D sqrt(D x) { return _mm256_sqrt_pd(x); }
    static D fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static bool any(decltype(F{} < F{}) mask) { return _mm256_movemask_ps((F)mask) != 0; }
    static bool any(decltype(D{} < D{}) mask) { return _mm256_movemask_pd((D)mask) != 0; }
    static D widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static void narrow(float* p, D x) { _mm_storeu_ps(p, _mm256_cvtpd_ps(x)); }
    static D round_to_float(D x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }
    static __m128i truncate(D r) { return _mm256_cvttpd_epi32(r); }
    static D to_double(__m128i n) { return _mm256_cvtepi32_pd(n); }
};

}  // namespace

const HemisphereKernel& avx2_fma_hemisphere_kernel(GlibcAcosf acosf) {
    return kernel_for<Avx2Fma>(acosf);
}

}  // namespace Sprell

#endif
