/*
 * Spreads 32 jittered directions over the hemisphere around a normal, repeatably for a given seed.
 * Two routes lead there: a scalar one through the C library, which defines the right answer, and a
 * vector kernel that must match it in every bit. A kernel is chosen by library version and CPU
 * features, spot-checked against the scalar route, and the verdict is kept for the life of the
 * process. A global switch can still force the scalar route afterwards.
 */
#include "render/hemisphere.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <string_view>

#if defined(__x86_64__) && defined(__GLIBC__)
#include <gnu/libc-version.h>
#include <sys/platform/x86.h>
// Left undefined elsewhere, where #if reads it as 0 and the lookup then finds no kernel.
#define SPRELL_HEMISPHERE_KERNELS 1
#endif

namespace Sprell {
namespace {

// Relaxed access is enough, as the flag publishes no other data.
std::atomic<bool> g_library_hemisphere{false};

// Stricter than ==, which would call 0.0 and -0.0 equal, and unlike it accepts two NaNs with the
// same bits.
bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Lanes whose cosine or sine from the kernel differs in any bit from the library's.
std::uint32_t mismatched_lanes(void (*kernel)(const float*, float*, float*),
                               void (*reference)(float, float&, float&), const float* x) {
    float cos_x[kTrigLanes], sin_x[kTrigLanes];
    kernel(x, cos_x, sin_x);
    std::uint32_t mismatches = 0;
    for (int lane = 0; lane < kTrigLanes; ++lane) {
        float cos_ref, sin_ref;
        reference(x[lane], cos_ref, sin_ref);
        if (!same_bits(cos_ref, cos_x[lane]) || !same_bits(sin_ref, sin_x[lane])) {
            // The 32 lanes fill the mask exactly; the unsigned 1 keeps the shift by 31 well
            // defined.
            mismatches |= 1u << lane;
        }
    }
    return mismatches;
}

// Every stratum at every 16411th hash fraction: enough to notice a library that merely shares
// a version number with a checked one, cheap enough (about a millisecond) for every process.
constexpr std::uint32_t kSpotCheckStride = 16411;

bool agrees_on_a_spread_of_inputs(const HemisphereKernel& kernel) {
    float c[kTrigLanes], phi[kTrigLanes];
    // The stride gives 1023 fractions, the last at 1022 * 16411 = 16772042, just below 2^24.
    for (std::uint32_t bits = 0; bits < kHashFractions; bits += kSpotCheckStride) {
        // Exact: an integer below 2^24 fits a float, and the scale is a power of two. These are
        // therefore fractions the hash can really produce.
        const float fraction = static_cast<float>(bits) * kHashToUnit;
        for (int lane = 0; lane < kTrigLanes; ++lane) {
            // Lane 13 takes band 1 and sector 5, so the 32 lanes cover each pairing once. This
            // order differs from AoDirections, which is harmless because cosines and azimuths are
            // compared separately.
            c[lane] = ao_band_cosine(fraction, static_cast<float>(lane / kAoSectors));
            phi[lane] = ao_sector_azimuth(fraction, static_cast<float>(lane % kAoSectors));
        }
        if (elevation_mismatches(kernel, c) != 0 || azimuth_mismatches(kernel, phi) != 0) {
            return false;
        }
    }
    return true;
}

#if SPRELL_HEMISPHERE_KERNELS
struct CheckedLibrary {
    std::string_view version;
    GlibcAcosf acosf;
};

// The C libraries whose every reachable result a kernel has been compared with: Debian 12 and
// Debian 13, the legs CI runs the exhaustive test on.
constexpr CheckedLibrary kCheckedLibraries[] = {{"2.36", GlibcAcosf::Rational},
                                                {"2.41", GlibcAcosf::CorrectlyRounded}};
#endif

}  // namespace

// Crosses n with the x or y axis so that the length divided by is never small: for a unit n, the
// squared length is at least 1/2 in either branch. A zero n would divide by zero. For n = (0, 0,
// 1) the tangent is (0, -1, 0) and the bitangent (1, 0, 0).
TangentFrame tangent_frame(Vector3 n) {
    Vector3 t;
    if (std::fabs(n.x) > std::fabs(n.y)) {
        t = Vector3{n.z, 0.0f, -n.x} * (1.0f / std::sqrt(n.x * n.x + n.z * n.z));
    } else {
        t = Vector3{0.0f, -n.z, n.y} * (1.0f / std::sqrt(n.y * n.y + n.z * n.z));
    }
    // Needs no normalising, being the cross product of two perpendicular unit vectors.
    return {t, {n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x}};
}

std::uint32_t triple32(std::uint32_t x) {
    return triple32_bits(x);
}

// Hashing between the coordinates makes their order count, where a plain xor of the three would
// not. The bits are hashed, so 0.0 and -0.0 seed differently.
std::uint32_t ao_seed(Vector3 p) {
    return triple32(
        triple32(triple32(std::bit_cast<std::uint32_t>(p.x)) ^ std::bit_cast<std::uint32_t>(p.y)) ^
        std::bit_cast<std::uint32_t>(p.z));
}

// Goes through acos even though c is nearly the cosine wanted: the rounding of this route is what
// kernels reproduce, and a shortcut would change bits.
void elevation_reference(float c, float& cos_theta, float& sin_theta) {
    const float theta = std::acos(c);
    cos_theta = std::cos(theta);
    sin_theta = std::sin(theta);
}

void azimuth_reference(float phi, float& cos_phi, float& sin_phi) {
    cos_phi = std::cos(phi);
    sin_phi = std::sin(phi);
}

// Here theta rises from the surface plane, as the normal is weighted by its sine. Band 0 with
// fraction 0 has cosine 1 and lies in the plane; band 3 with fraction 0 has cosine 0.25 and a
// normal weight of about 0.968.
void ao_directions_reference(std::uint32_t seed, Vector3 n, AoDirections& out) {
    const auto [t, b] = tangent_frame(n);
    for (std::uint32_t i = 0; i < kAoSectors; ++i) {
        for (std::uint32_t j = 0; j < kAoBands; ++j) {
            const std::uint32_t h = triple32(seed ^ (i * kAoSectorSalt) ^ (j * kAoBandSalt));
            // Only 24 bits are kept because a float holds them exactly; the largest fraction is 1
            // - 2^-24, whereas a full 32-bit value could round up to 1.
            const float r1 = static_cast<float>(h >> 8) * kHashToUnit;
            // A second hash gives the elevation its own jitter, separate from the azimuth's.
            const float r2 = static_cast<float>(triple32(h) >> 8) * kHashToUnit;
            float cos_theta, sin_theta, cos_phi, sin_phi;
            elevation_reference(ao_band_cosine(r2, static_cast<float>(j)), cos_theta, sin_theta);
            azimuth_reference(ao_sector_azimuth(r1, static_cast<float>(i)), cos_phi, sin_phi);
            // Sector 2, band 1 goes to element 9. The order of the sum affects rounding, so
            // changing it can break bit equality with the kernels.
            out[i * kAoBands + j] =
                b * (cos_theta * cos_phi) + t * (cos_theta * sin_phi) + n * sin_theta;
        }
    }
}

void ao_directions(std::uint32_t seed, Vector3 n, AoDirections& out) {
    const HemisphereKernel* kernel = exact_hemisphere_kernel();
    if (kernel == nullptr || g_library_hemisphere.load(std::memory_order_relaxed)) {
        ao_directions_reference(seed, n, out);
        return;
    }
    const auto [t, b] = tangent_frame(n);
    kernel->directions(seed, t, b, n, out.data());
}

std::uint32_t elevation_mismatches(const HemisphereKernel& kernel, const float* c) {
    return mismatched_lanes(kernel.elevation, elevation_reference, c);
}

std::uint32_t azimuth_mismatches(const HemisphereKernel& kernel, const float* phi) {
    return mismatched_lanes(kernel.azimuth, azimuth_reference, phi);
}

const HemisphereKernel* kernel_for_this_library() {
#if SPRELL_HEMISPHERE_KERNELS
    // As string views, the versions are compared by content and in full, so a release that is not
    // listed gets no kernel.
    const std::string_view version = gnu_get_libc_version();
    for (const CheckedLibrary& library : kCheckedLibraries) {
        if (version == library.version) {
            // glibc's ifunc picks its FMA build of sincosf exactly when both are usable; the
            // features it reports are the ones it decided with, tunables included.
            const bool fma = CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(AVX2);
            return fma ? &avx2_fma_hemisphere_kernel(library.acosf)
                       : &sse2_hemisphere_kernel(library.acosf);
        }
    }
#endif
    return nullptr;
}

const HemisphereKernel* exact_hemisphere_kernel() {
    // Initialised once, even when several threads arrive together, so the spot check is paid for
    // by the first call only.
    static const HemisphereKernel* const kernel = [] {
        const HemisphereKernel* candidate = kernel_for_this_library();
        return candidate != nullptr && agrees_on_a_spread_of_inputs(*candidate) ? candidate
                                                                                : nullptr;
    }();
    return kernel;
}

// Passing false only lifts the override; it cannot bring in a kernel where none was accepted.
void use_library_hemisphere(bool library) {
    g_library_hemisphere.store(library, std::memory_order_relaxed);
}

}  // namespace Sprell
