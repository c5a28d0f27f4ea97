// Vector replicas of glibc's acosf and sincosf on x86-64, written once for any vector width.
// A kernel source defines an Isa type (vector types, whether the library's build fuses
// multiply-adds, and the few operations that need intrinsics) and hands out kernel_for<Isa>. Each
// replica performs the library's own operations in the library's order, with the same constants,
// fusing a multiply-add exactly where the library's build does: the sources are compiled with
// -ffp-contract=off so that the compiler fuses nothing on its own.
//
// Code compiled for AVX2 must never be merged at link time with code that runs without it:
// everything here has internal linkage, and the shared formulas of hemisphere.h are
// instantiated here only with the kernel's own vector types, which no other code uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "render/hemisphere.h"

namespace Sprell {
namespace {

template <class V, class T>
V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
void store(T* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V, class S>
V splat(S s) {
    V v;
    for (int k = 0; k < static_cast<int>(sizeof v / sizeof s); ++k) {
        v[k] = s;
    }
    return v;
}

// Lanes where the mask is set take a, the others b.
template <class M, class V>
V select(M mask, V a, V b) {
    return mask ? a : b;
}

// (double)(((int32_t)r + 0x800000) >> 24): the library's quadrant of an argument scaled by
// 2^24 * 2 / pi.
template <class Isa>
typename Isa::D quadrant(typename Isa::D r) {
    const __m128i n = _mm_add_epi32(Isa::truncate(r), _mm_set1_epi32(0x800000));
    return Isa::to_double(_mm_srai_epi32(n, 24));
}

// ---------------------------------------------------------------------------------------------
// sincosf (sysdeps/ieee754/flt-32/s_sincosf.c with the x86 sincosf_poly.h, identical in glibc
// 2.36 and 2.41; sinf and cosf use the same polynomials). The FMA build fuses every multiply-add
// of the source, the SSE2 build none. Valid for arguments in [0, 120).

template <class Isa>
struct Sincosf {
    using D = typename Isa::D;

    static constexpr double kHalfPiInverse = 0x1.45F306DC9C883p+23;  // 2 / pi, scaled by 2^24
    static constexpr double kHalfPi = 0x1.921FB54442D18p0;
    static constexpr double kC0 = 1.0;
    static constexpr double kC1 = -0x1.ffffffd0c621cp-2;
    static constexpr double kC2 = 0x1.55553e1068f19p-5;
    static constexpr double kC3 = -0x1.6c087e89a359dp-10;
    static constexpr double kC4 = 0x1.99343027bf8c3p-16;
    static constexpr double kS1 = -0x1.555545995a603p-3;
    static constexpr double kS2 = 0x1.1107605230bc4p-7;
    static constexpr double kS3 = -0x1.994eb3774cf24p-13;
    static constexpr double kTiny = 0x1p-12;  // below it sin x = x and cos x = 1

    // a * b + c as the library's build computes it.
    static D muladd(D a, D b, D c) {
        if constexpr (Isa::kFma) {
            return Isa::fma(a, b, c);
        } else {
            return a * b + c;
        }
    }
    static D muladd(D a, double b, double c) { return muladd(a, splat<D>(b), splat<D>(c)); }

    // x holds floats widened to double.
    static void lanes(D x, D& sin_x, D& cos_x) {
        // The quadrant n comes from a scaled truncation; below 0.75 it is 0 and the reduction
        // leaves x unchanged, which is the library's separate path for small arguments.
        const D n = quadrant<Isa>(x * kHalfPiInverse);
        const D r = muladd(-n, splat<D>(kHalfPi), x);  // x - n * pi / 2
        const auto n1 = n == 1.0;
        const auto n2 = n == 2.0;
        const auto n3 = n == 3.0;
        const D xs = r * select(n1 | n2, splat<D>(-1.0), splat<D>(1.0));
        const D x2 = r * r;
        const D x3 = x2 * xs;
        const D x4 = x2 * x2;
        const D s1 = muladd(x2, kS3, kS2);
        const D c2 = muladd(x2, kC4, kC3);
        const D c1 = muladd(x2, kC1, kC0);
        const D x5 = x3 * x2;
        const D x6 = x4 * x2;
        const D sin_poly = muladd(x5, s1, muladd(x3, splat<D>(kS1), xs));
        D cos_poly = muladd(x6, c2, muladd(x4, splat<D>(kC2), c1));
        // Quadrants 2 and 3 use the negated cosine polynomial; negating every coefficient
        // negates every rounded step, so this is the same as negating the result.
        cos_poly = select(n2 | n3, -cos_poly, cos_poly);
        const auto odd = n1 | n3;
        const auto tiny = x < kTiny;
        sin_x = select(tiny, x, select(odd, cos_poly, sin_poly));
        cos_x = select(tiny, splat<D>(1.0), select(odd, sin_poly, cos_poly));
    }

    // sin and cos of kTrigLanes floats.
    static void run(const float* y, float* sin_y, float* cos_y) {
        for (int k = 0; k < kTrigLanes; k += Isa::kDoubleLanes) {
            D s, c;
            lanes(Isa::widen(y + k), s, c);
            Isa::narrow(sin_y + k, s);
            Isa::narrow(cos_y + k, c);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// acosf up to glibc 2.40 (sysdeps/ieee754/flt-32/e_acosf.c, single precision). Valid in [0, 1].

template <class Isa>
struct AcosfRational {
    using F = typename Isa::F;
    using I = decltype(F{} < F{});

    static constexpr float kPio2Hi = 0x1.921fb4p+0f;
    static constexpr float kPio2Lo = 0x1.4442d0p-24f;
    static constexpr float kPS0 = 0x1.555556p-3f;
    static constexpr float kPS1 = -0x1.4d6120p-2f;
    static constexpr float kPS2 = 0x1.9c1550p-3f;
    static constexpr float kPS3 = -0x1.48228cp-5f;
    static constexpr float kPS4 = 0x1.9efe08p-11f;
    static constexpr float kPS5 = 0x1.23de10p-15f;
    static constexpr float kQS1 = -0x1.33a272p+1f;
    static constexpr float kQS2 = 0x1.02ae5ap+1f;
    static constexpr float kQS3 = -0x1.6066c2p-1f;
    static constexpr float kQS4 = 0x1.3b8c5cp-4f;
    static constexpr float kTiny = 0x1p-26f;  // at or below it the result is pi / 2

    static F lanes(F x) {
        // Both branches evaluate the same rational function, of x^2 below 0.5 and of
        // (1 - x) / 2 from 0.5 on.
        const I below_half = x < 0.5f;
        const F z = select(below_half, x * x, (1.0f - x) * 0.5f);
        const F p = z * (kPS0 + z * (kPS1 + z * (kPS2 + z * (kPS3 + z * (kPS4 + z * kPS5)))));
        const F q = 1.0f + z * (kQS1 + z * (kQS2 + z * (kQS3 + z * kQS4)));
        const F r = p / q;
        F theta = kPio2Hi - (x - (kPio2Lo - x * r));
        if (Isa::any(~below_half)) {
            const F s = Isa::sqrt(z);
            const F df = (F)((I)s & static_cast<std::int32_t>(0xfffff000u));  // s, low bits cut
            const F c = (z - df * df) / (s + df);
            const F w = r * s + c;
            theta = select(below_half, theta, 2.0f * (df + w));
        }
        theta = select(x <= kTiny, splat<F>(kPio2Hi + kPio2Lo), theta);
        return select(x == 1.0f, splat<F>(0.0f), theta);
    }

    static void run(const float* c, float* theta) {
        for (int k = 0; k < kTrigLanes; k += Isa::kFloatLanes) {
            store(theta + k, lanes(load<F>(c + k)));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// acosf from glibc 2.41 (sysdeps/ieee754/flt-32/e_acosf.c, correctly rounded, in double
// precision, built without FMA). Valid in [0, 1]: o[sign] is 0 and copysign a no-op there.

template <class Isa>
struct AcosfCorrectlyRounded {
    using D = typename Isa::D;

    static constexpr double kPi2 = 0x1.921fb54442d18p+0;
    static constexpr double kFastLimit = 0x1.c2a1dcp-1;  // the fast path serves below it
    static constexpr double kUpper = 0x1.921fb54574191p+0;
    static constexpr double kLower = 0x1.921fb543118ap+0;
    static constexpr double kTiny = 0x1p-63;  // at or below it the result is pi / 2
    static constexpr double kB[16] = {
        0x1.fffffffd9ccb8p-1,  0x1.5555c94838007p-3, 0x1.32ded4b7c20fap-4,  0x1.8566df703309ep-5,
        -0x1.980c959bec9a3p-6, 0x1.56fbb04998344p-1, -0x1.403d8e4c49f52p+2, 0x1.b06c3e9f311eap+4,
        -0x1.9ea97c4e2c21fp+6, 0x1.200b8261cc61bp+8, -0x1.2274c2799a5c7p+9, 0x1.a558a59cc19d3p+9,
        -0x1.aca4b6a529ffp+9,  0x1.228744703f813p+9, -0x1.d7dbb0b322228p+7, 0x1.5c2018c0c0105p+5};
    static constexpr double kBelowHalf[12] = {
        0x1.555555555529cp-3, 0x1.333333337e0ddp-4, 0x1.6db6db3b4465ep-5,  0x1.f1c72e13ac306p-6,
        0x1.6e89cebe06bc4p-6, 0x1.1c6dcf5289094p-6, 0x1.c6dbbcc7c6315p-7,  0x1.8f8dc2615e996p-7,
        0x1.a5833b7bf15e8p-8, 0x1.43f44ace1665cp-6, -0x1.0fb17df881c73p-6, 0x1.07520c026b2d6p-5};
    static constexpr double kFromHalf[12] = {
        0x1.6a09e667f3bcbp+0,  0x1.e2b7dddff2db9p-4,   0x1.b27247ab42dbcp-6,
        0x1.02995cc4e0744p-7,  0x1.5ffb0276ec8eap-9,   0x1.033885a928decp-10,
        0x1.911f2be23f8c7p-12, 0x1.4c3c55d2437fdp-13,  0x1.af477e1d7b461p-15,
        0x1.abd6bdff67dcbp-15, -0x1.1717e86d0fa28p-16, 0x1.6ff526de46023p-16};
    // Two inputs the accurate path answers from a table, as floats and results.
    static constexpr double kOddInputA = 0x1.110b46p-26;
    static constexpr double kOddResultA = static_cast<double>(0x1.921fb6p+0f) + 0x1p-25;
    static constexpr double kOddInputB = 0x1.04c444p-12;
    static constexpr double kOddResultB = static_cast<double>(0x1.920f6ap+0f) + 0x1p-25;

    static D poly12(D z, const double* c) {
        const D z2 = z * z;
        const D z4 = z2 * z2;
        D c0 = c[0] + z * c[1];
        const D c2 = c[2] + z * c[3];
        D c4 = c[4] + z * c[5];
        const D c6 = c[6] + z * c[7];
        D c8 = c[8] + z * c[9];
        const D c10 = c[10] + z * c[11];
        c0 += c2 * z2;
        c4 += c6 * z2;
        c8 += z2 * c10;
        c0 += z4 * (c4 + z4 * c8);
        return c0;
    }

    // x holds floats widened to double; the result is exact in float.
    static D lanes(D x) {
        const D z2 = x * x;
        const D z4 = z2 * z2;
        const D z8 = z4 * z4;
        const D z16 = z8 * z8;
        const D r = x * ((((kB[0] + z2 * kB[1]) + z4 * (kB[2] + z2 * kB[3])) +
                          z8 * ((kB[4] + z2 * kB[5]) + z4 * (kB[6] + z2 * kB[7]))) +
                         z16 * (((kB[8] + z2 * kB[9]) + z4 * (kB[10] + z2 * kB[11])) +
                                z8 * ((kB[12] + z2 * kB[13]) + z4 * (kB[14] + z2 * kB[15]))));
        D theta = Isa::round_to_float(kUpper - r);
        const auto fast = (x < kFastLimit) & (theta == Isa::round_to_float(kLower - r));
        const auto below_half = x < 0.5;
        const auto accurate_below = ~fast & below_half;
        if (Isa::any(accurate_below)) {
            D accurate = (kPi2 - x) - (x * z2) * poly12(z2, kBelowHalf);
            accurate = select(x == kOddInputA, splat<D>(kOddResultA), accurate);
            accurate = select(x == kOddInputB, splat<D>(kOddResultB), accurate);
            theta = select(accurate_below, accurate, theta);
        }
        const auto accurate_from_half = ~fast & ~below_half;
        if (Isa::any(accurate_from_half)) {
            const D z = 1.0 - x;
            theta = select(accurate_from_half, Isa::sqrt(z) * poly12(z, kFromHalf), theta);
        }
        theta = select(x <= kTiny, splat<D>(kPi2), theta);
        return select(x == 1.0, splat<D>(0.0), theta);
    }

    static void run(const float* c, float* theta) {
        for (int k = 0; k < kTrigLanes; k += Isa::kDoubleLanes) {
            Isa::narrow(theta + k, lanes(Isa::widen(c + k)));
        }
    }
};

template <class Isa, GlibcAcosf kAcosf>
using Acosf = std::conditional_t<kAcosf == GlibcAcosf::Rational, AcosfRational<Isa>,
                                 AcosfCorrectlyRounded<Isa>>;

// ---------------------------------------------------------------------------------------------
// The kernels.

template <class Isa, GlibcAcosf kAcosf>
void elevation(const float* c, float* cos_theta, float* sin_theta) {
    float theta[kTrigLanes];
    Acosf<Isa, kAcosf>::run(c, theta);
    Sincosf<Isa>::run(theta, sin_theta, cos_theta);
}

template <class Isa>
void azimuth(const float* phi, float* cos_phi, float* sin_phi) {
    Sincosf<Isa>::run(phi, sin_phi, cos_phi);
}

// The cosines and azimuths of all rays of a point, band by band: lane band * kAoSectors + sector.
template <class Isa>
void ray_angles(std::uint32_t seed, float* c, float* phi) {
    using F = typename Isa::F;
    using U = typename Isa::U;
    using I = decltype(F{} < F{});
    static_assert(kAoSectors % Isa::kFloatLanes == 0);
    for (int k = 0; k < kAoRays; k += Isa::kFloatLanes) {
        const auto band = static_cast<std::uint32_t>(k / kAoSectors);
        std::uint32_t sectors[Isa::kFloatLanes];
        for (int lane = 0; lane < Isa::kFloatLanes; ++lane) {
            sectors[lane] = static_cast<std::uint32_t>(k % kAoSectors + lane);
        }
        const U sector = load<U>(sectors);
        const U h = triple32_bits(seed ^ (sector * kAoSectorSalt) ^ (band * kAoBandSalt));
        // Below 2^24 the signed conversion is exact.
        const F r1 = __builtin_convertvector((I)(h >> 8), F) * kHashToUnit;
        const F r2 = __builtin_convertvector((I)(triple32_bits(h) >> 8), F) * kHashToUnit;
        store(phi + k, ao_sector_azimuth(r1, __builtin_convertvector((I)sector, F)));
        store(c + k, ao_band_cosine(r2, static_cast<float>(band)));
    }
}

template <class Isa, GlibcAcosf kAcosf>
void directions(std::uint32_t seed, Vector3 t, Vector3 b, Vector3 n, Vector3* out) {
    using F = typename Isa::F;
    float c[kAoRays], phi[kAoRays];
    ray_angles<Isa>(seed, c, phi);
    float cos_theta[kAoRays], sin_theta[kAoRays], cos_phi[kAoRays], sin_phi[kAoRays];
    elevation<Isa, kAcosf>(c, cos_theta, sin_theta);
    azimuth<Isa>(phi, cos_phi, sin_phi);
    float x[kAoRays], y[kAoRays], z[kAoRays];
    for (int k = 0; k < kAoRays; k += Isa::kFloatLanes) {
        // b * (cos_theta cos_phi) + t * (cos_theta sin_phi) + n * sin_theta, as Vector3
        // arithmetic evaluates it.
        const F along_b = load<F>(cos_theta + k) * load<F>(cos_phi + k);
        const F along_t = load<F>(cos_theta + k) * load<F>(sin_phi + k);
        const F along_n = load<F>(sin_theta + k);
        store(x + k, (b.x * along_b + t.x * along_t) + n.x * along_n);
        store(y + k, (b.y * along_b + t.y * along_t) + n.y * along_n);
        store(z + k, (b.z * along_b + t.z * along_t) + n.z * along_n);
    }
    for (int band = 0; band < kAoBands; ++band) {
        for (int sector = 0; sector < kAoSectors; ++sector) {
            const int lane = band * kAoSectors + sector;
            out[sector * kAoBands + band] = Vector3{x[lane], y[lane], z[lane]};
        }
    }
}

// The instruction set's kernel for an acosf algorithm; Isa::kNames names both.
template <class Isa>
const HemisphereKernel& kernel_for(GlibcAcosf acosf) {
    static constexpr HemisphereKernel kKernels[] = {
        {Isa::kNames[0], elevation<Isa, GlibcAcosf::Rational>, azimuth<Isa>,
         directions<Isa, GlibcAcosf::Rational>},
        {Isa::kNames[1], elevation<Isa, GlibcAcosf::CorrectlyRounded>, azimuth<Isa>,
         directions<Isa, GlibcAcosf::CorrectlyRounded>}};
    static_assert(static_cast<int>(GlibcAcosf::Rational) == 0 &&
                  static_cast<int>(GlibcAcosf::CorrectlyRounded) == 1);
    return kKernels[static_cast<int>(acosf)];
}

}  // namespace
}  // namespace Sprell
