// The ambient-occlusion directions of a shaded point, with the hash and the tangent frame they
// are made from, and their trigonometry: the scalar reference through the C library, and vector
// kernels that reproduce the library's float results bit for bit. A kernel is used only with a
// C library whose acosf and sincosf it has been checked against on every reachable input
// (tests/cpp/hemisphere_test.cpp); anywhere else the library calls stay.
#pragma once

#include <array>
#include <cstdint>

#include "core/records.h"

namespace Sprell {

// 32 rays per point: 8 sectors of azimuth times 4 bands of angle to the normal, each jittered
// by a hash of the point.
inline constexpr int kAoSectors = 8;
inline constexpr int kAoBands = 4;
inline constexpr int kAoRays = kAoSectors * kAoBands;
inline constexpr std::uint32_t kAoSectorSalt = 73856093u;
inline constexpr std::uint32_t kAoBandSalt = 19349663u;
inline constexpr float kAoTwoPi = 6.2831855f;
inline constexpr std::uint32_t kHashFractions = 1u << 24;    // values of the top 24 hash bits
inline constexpr float kHashToUnit = 1.0f / kHashFractions;  // those bits to [0, 1)

using AoDirections = std::array<Vector3, kAoRays>;  // ray sector * kAoBands + band

// The hash behind the jitter, for one value or for each lane of a vector of them.
template <class U>
U triple32_bits(U x) {
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

// The same hash for one value, behind a point's seed and each of its rays.
std::uint32_t triple32(std::uint32_t x);

// The jittered cosine of the angle to the normal in a band, in [0, 1], from a hash fraction.
template <class F>
F ao_band_cosine(F fraction, float band) {
    return 1.0f - (fraction + band) * 0.25f;
}

// The jittered azimuth in a sector, in [0, kAoTwoPi], from a hash fraction.
template <class F>
F ao_sector_azimuth(F fraction, F sector) {
    return ((fraction + sector) * 0.125f) * kAoTwoPi;
}

struct TangentFrame {
    Vector3 tangent;
    Vector3 bitangent;  // normal x tangent
};

// The frame around a unit normal in which ambient-occlusion rays are spread.
TangentFrame tangent_frame(Vector3 n);

std::uint32_t ao_seed(Vector3 p);
// The directions around the unit normal n for a point's seed: through the vector kernel proven
// identical to this process's C library where there is one, else through the library.
void ao_directions(std::uint32_t seed, Vector3 n, AoDirections& out);
// The same directions through the library's acosf, cosf and sinf, one at a time.
void ao_directions_reference(std::uint32_t seed, Vector3 n, AoDirections& out);

// cos and sin of acos(c), and of phi, through the C library.
void elevation_reference(float c, float& cos_theta, float& sin_theta);
void azimuth_reference(float phi, float& cos_phi, float& sin_phi);

// The glibc acosf algorithms a kernel can reproduce: the single-precision rational one (up to
// 2.40) and the correctly rounded double-precision one (from 2.41).
enum class GlibcAcosf : std::uint8_t { Rational, CorrectlyRounded };

inline constexpr int kTrigLanes = kAoRays;  // inputs per kernel call: all rays of a point

struct HemisphereKernel {
    const char* name;
    // cos and sin of acos(c[k]) for kTrigLanes cosines in [0, 1].
    void (*elevation)(const float* c, float* cos_theta, float* sin_theta);
    // cos and sin of phi[k] for kTrigLanes azimuths in [0, kAoTwoPi].
    void (*azimuth)(const float* phi, float* cos_phi, float* sin_phi);
    // All kAoRays directions of one point, in the order of AoDirections.
    void (*directions)(std::uint32_t seed, Vector3 tangent, Vector3 bitangent, Vector3 normal,
                       Vector3* out);
};

// Kernels reproducing glibc's sincosf without FMA (SSE2) and with it (AVX2 and FMA).
const HemisphereKernel& sse2_hemisphere_kernel(GlibcAcosf acosf);
const HemisphereKernel& avx2_fma_hemisphere_kernel(GlibcAcosf acosf);

// Bit k is set where lane k of the kernel differs in any bit from the library.
std::uint32_t elevation_mismatches(const HemisphereKernel& kernel, const float* c);
std::uint32_t azimuth_mismatches(const HemisphereKernel& kernel, const float* phi);

// The kernel for the C library this process runs with, by its version and by the CPU features
// it picked its sincosf with; nullptr for a library no kernel has been checked against.
const HemisphereKernel* kernel_for_this_library();
// That kernel if it also agrees with the library on a spread of inputs, else nullptr: the one
// ao_directions uses.
const HemisphereKernel* exact_hemisphere_kernel();

// Makes ao_directions use the library calls even where an exact kernel exists, so that tests
// and the benchmark can compare both in one process. Not for use while views render.
void use_library_hemisphere(bool library);

}  // namespace Sprell
