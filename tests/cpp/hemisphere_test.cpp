// The hemisphere kernel this process selected, against the C library it runs with, on every
// input the renderer can produce. CI runs these twice per leg: as the machine is, and with
// glibc told to hide AVX2 and FMA (so that it runs its SSE2 build of sincosf, and the renderer
// its SSE2 kernel).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "render/hemisphere.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace Sprell {
namespace {

constexpr int kThreads = 2;

struct Disagreements {
    std::uint64_t checked = 0;  // distinct inputs
    std::vector<float> inputs;  // where the kernel and the library differ
};

using LaneCheck = std::uint32_t (*)(const HemisphereKernel&, const float*);

// Checks every distinct value of input(fraction) over all 24-bit hash fractions; input must be
// monotonic, so that equal values are neighbours.
template <class Input>
Disagreements disagreements(const HemisphereKernel& kernel, LaneCheck check, Input input) {
    std::vector<Disagreements> found(kThreads);
    std::vector<std::thread> threads;
    for (int part = 0; part < kThreads; ++part) {
        threads.emplace_back([&, part] {
            Disagreements& mine = found[part];
            float batch[kTrigLanes];
            int filled = 0;
            const auto flush = [&] {
                for (int lane = filled; lane < kTrigLanes; ++lane) {
                    batch[lane] = batch[0];
                }
                const std::uint32_t mismatches = check(kernel, batch);
                for (int lane = 0; lane < filled; ++lane) {
                    if ((mismatches >> lane) & 1u) {
                        mine.inputs.push_back(batch[lane]);
                    }
                }
                mine.checked += static_cast<std::uint64_t>(filled);
                filled = 0;
            };
            const std::uint32_t begin =
                kHashFractions / kThreads * static_cast<std::uint32_t>(part);
            float last = std::numeric_limits<float>::quiet_NaN();
            for (std::uint32_t bits = begin; bits < begin + kHashFractions / kThreads; ++bits) {
                const float x = input(static_cast<float>(bits) * kHashToUnit);
                if (x == last) {
                    continue;
                }
                last = x;
                batch[filled++] = x;
                if (filled == kTrigLanes) {
                    flush();
                }
            }
            if (filled > 0) {
                flush();
            }
        });
    }
    Disagreements all;
    for (int part = 0; part < kThreads; ++part) {
        threads[part].join();
        all.checked += found[part].checked;
        all.inputs.insert(all.inputs.end(), found[part].inputs.begin(), found[part].inputs.end());
    }
    return all;
}

std::string describe(const Disagreements& d) {
    std::ostringstream text;
    text << d.inputs.size() << " of " << d.checked << " inputs differ, e.g.";
    for (std::size_t k = 0; k < d.inputs.size() && k < 8; ++k) {
        text << ' ' << std::hexfloat << d.inputs[k];
    }
    return text.str();
}

// The checks are only meaningful where a kernel is in use.
#define SKIP_WITHOUT_KERNEL(kernel)                                                   \
    if ((kernel) == nullptr) {                                                        \
        GTEST_SKIP() << "no exact kernel for this C library: the library calls stay"; \
    }

TEST(HemisphereKernel, OneIsSelectedWithTheCheckedLibraries) {
#if defined(__GLIBC__) && defined(__x86_64__)
    const std::string_view version = gnu_get_libc_version();
    if (version != "2.36" && version != "2.41") {
        GTEST_SKIP() << "glibc " << version << " is not among the checked libraries";
    }
    const HemisphereKernel* kernel = kernel_for_this_library();
    ASSERT_NE(kernel, nullptr) << "glibc " << version;
    EXPECT_EQ(exact_hemisphere_kernel(), kernel)
        << kernel->name << " disagrees with glibc " << version << " on a spot check";
    std::printf("glibc %s: %s\n", version.data(), kernel->name);
#else
    GTEST_SKIP() << "kernels exist for glibc on x86-64 only";
#endif
}

TEST(HemisphereKernel, ElevationMatchesTheLibraryOnEveryReachableCosine) {
    const HemisphereKernel* kernel = kernel_for_this_library();
    SKIP_WITHOUT_KERNEL(kernel);
    for (int band = 0; band < kAoBands; ++band) {
        const Disagreements d = disagreements(
            *kernel, elevation_mismatches,
            [band](float fraction) { return ao_band_cosine(fraction, static_cast<float>(band)); });
        // Each band spans a quarter of [0, 1] on a grid of 2^-24.
        EXPECT_GE(d.checked, kHashFractions / kAoBands) << "band " << band;
        EXPECT_TRUE(d.inputs.empty()) << kernel->name << ", band " << band << ": " << describe(d);
    }
}

TEST(HemisphereKernel, AzimuthMatchesTheLibraryOnEveryReachableAngle) {
    const HemisphereKernel* kernel = kernel_for_this_library();
    SKIP_WITHOUT_KERNEL(kernel);
    for (int sector = 0; sector < kAoSectors; ++sector) {
        const Disagreements d =
            disagreements(*kernel, azimuth_mismatches, [sector](float fraction) {
                return ao_sector_azimuth(fraction, static_cast<float>(sector));
            });
        // Sector 0 sees all 2^24 fractions; the coarser float grid above 4 merges the angles of
        // the last sectors down to about 1.6 million each.
        EXPECT_GE(d.checked, kHashFractions / 16) << "sector " << sector;
        EXPECT_TRUE(d.inputs.empty())
            << kernel->name << ", sector " << sector << ": " << describe(d);
    }
}

// Seeds, hashing and the final sums: directions of random points and normals (the axes among
// them, where the tangent frame switches branches) against the reference.
TEST(HemisphereDirections, MatchTheReferenceBitForBit) {
    const HemisphereKernel* kernel = kernel_for_this_library();
    SKIP_WITHOUT_KERNEL(kernel);
    std::vector<Vector3> normals = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                    {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    std::mt19937 rng(20240611u);
    std::normal_distribution<float> gauss;
    while (normals.size() < 20000) {
        normals.push_back(normalized_or_zero({gauss(rng), gauss(rng), gauss(rng)}));
    }
    std::uniform_real_distribution<float> position(-100.0f, 100.0f);
    int differing_points = 0;
    for (const Vector3& n : normals) {
        const std::uint32_t seed = ao_seed({position(rng), position(rng), position(rng)});
        const auto [t, b] = tangent_frame(n);
        AoDirections fast, reference;
        kernel->directions(seed, t, b, n, fast.data());
        ao_directions_reference(seed, n, reference);
        if (std::memcmp(fast.data(), reference.data(), sizeof fast) != 0) {
            ADD_FAILURE() << kernel->name << ": seed " << seed << ", normal " << std::hexfloat
                          << n.x << ' ' << n.y << ' ' << n.z;
            if (++differing_points == 5) {
                break;
            }
        }
    }
}

}  // namespace
}  // namespace Sprell
