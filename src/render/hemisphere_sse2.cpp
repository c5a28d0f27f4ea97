// Hemisphere kernels for the x86-64 baseline, matching glibc's sincosf built without FMA.
#if defined(__x86_64__)

#include <emmintrin.h>

#include "render/hemisphere_kernels.h"

namespace Sprell {
namespace {

// Supplies the two-double and four-float SSE2 operations from which the shared templates build one
// kernel per acosf algorithm.
struct Sse2 {
    using F = __m128;
    using D = __m128d;
    using U = std::uint32_t __attribute__((vector_size(16)));
    static constexpr int kFloatLanes = 4;
    static constexpr int kDoubleLanes = 2;
    // Sincosf::muladd then rounds the product before adding and never instantiates Isa::fma, so
    // this type needs none.
    static constexpr bool kFma = false;
    // Indexed by GlibcAcosf value, so the order must follow the enum.
    static constexpr const char* kNames[] = {"sse2, rational acosf",
                                             "sse2, correctly rounded acosf"};

    static F sqrt(F x) { return _mm_sqrt_ps(x); }
    static D sqrt(D x) { return _mm_sqrt_pd(x); }
    static bool any(decltype(F{} < F{}) mask) { return _mm_movemask_ps((F)mask) != 0; }
    static bool any(decltype(D{} < D{}) mask) { return _mm_movemask_pd((D)mask) != 0; }
    // Reads exactly two floats: at k = 30 a 16-byte load would run past the 32-lane arrays.
    static D widen(const float* p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static void narrow(float* p, D x) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    static D round_to_float(D x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }
    // The two integers land in the low half, the only part to_double reads.
    static __m128i truncate(D r) { return _mm_cvttpd_epi32(r); }
    static D to_double(__m128i n) { return _mm_cvtepi32_pd(n); }
};

}  // namespace

const HemisphereKernel& sse2_hemisphere_kernel(GlibcAcosf acosf) {
    return kernel_for<Sse2>(acosf);
}

}  // namespace Sprell

#endif
