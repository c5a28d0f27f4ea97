/*
 * Checks how a render context is set up: the worker count chosen from the hardware report and an
 * environment variable, the isometric projection for a given scale, and the state that
 * initialisation leaves behind. The worker-count table passes its values in directly, while the
 * context tests go through the real process environment and so hold a guard that restores it. The
 * projection is pinned to its constants first, then checked for exact rounding and geometry over
 * several scales. The last tests build whole contexts and also tear them down, with and without an
 * open scene.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "palette/palette.h"
#include "render/context.h"

namespace Sprell {
namespace {

constexpr const char* kThreadsVariable = "HARBANE_Q5_NUM_THREADS";

// Sets or clears the worker-count variable for one test and restores it afterwards.
class ThreadsVariable {
  public:
    // A null value clears the variable, while an empty string sets it to empty. The guard must be
    // built before the context, because the pool is sized during context_init.
    explicit ThreadsVariable(const char* value) {
        if (const char* old = std::getenv(kThreadsVariable)) {
            // Copied into a string because the buffer returned by getenv may change once the
            // variable is set again.
            saved_ = old;
        }
        if (value != nullptr) {
            setenv(kThreadsVariable, value, 1);
        } else {
            unsetenv(kThreadsVariable);
        }
    }
    ~ThreadsVariable() {
        if (saved_) {
            setenv(kThreadsVariable, saved_->c_str(), 1);
        } else {
            unsetenv(kThreadsVariable);
        }
    }
    // A copy would restore the variable a second time, possibly after another guard had changed
    // it.
    ThreadsVariable(const ThreadsVariable&) = delete;
    ThreadsVariable& operator=(const ThreadsVariable&) = delete;

  private:
    // Empty when the variable was unset, which differs from a saved empty string: the destructor
    // unsets the first and sets the second.
    std::optional<std::string> saved_;
};

struct WorkerCountCase {
    unsigned hardware;
    const char* env;
    unsigned expected;
};

class WorkerCount : public ::testing::TestWithParam<WorkerCountCase> {};

// The value may raise the count above the hardware report as well as lower it: hardware 4 with "8"
// gives 8, and with "+3" gives 3.
TEST_P(WorkerCount, FollowsHardwareAndVariable) {
    const WorkerCountCase& c = GetParam();
    EXPECT_EQ(choose_worker_count(c.hardware, c.env), c.expected)
        << "hardware " << c.hardware << ", value \"" << (c.env ? c.env : "(unset)") << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerCount,
    ::testing::Values(
        // Unset: the hardware report, clamped to 1..256.
        WorkerCountCase{4, nullptr, 4}, WorkerCountCase{0, nullptr, 1},
        WorkerCountCase{1, nullptr, 1}, WorkerCountCase{256, nullptr, 256},
        WorkerCountCase{257, nullptr, 256}, WorkerCountCase{1000, nullptr, 256},
        // Parsed like strtol: leading blanks and sign accepted, trailing text ignored.
        WorkerCountCase{4, "8", 8}, WorkerCountCase{4, "12abc", 12}, WorkerCountCase{4, " 6", 6},
        WorkerCountCase{4, "+3", 3}, WorkerCountCase{4, "256", 256}, WorkerCountCase{4, "257", 256},
        WorkerCountCase{4, "1000", 256}, WorkerCountCase{4, "99999999999999999999999999", 256},
        // Nothing usable: the hardware value stands.
        WorkerCountCase{4, "0", 4}, WorkerCountCase{4, "-4", 4}, WorkerCountCase{4, "abc", 4},
        WorkerCountCase{4, "", 4}, WorkerCountCase{4, "-99999999999999999999999999", 4},
        WorkerCountCase{0, "abc", 1}, WorkerCountCase{1000, "0", 256}));

TEST(IsometricProjection, UnitScaleHoldsTheConstants) {
    const Matrix3 p = isometric_projection(1.0f);
    const float expected[9] = {32.0f,      0.0f,        -32.0f,  //
                               -16.0f,     -39.191833f, -16.0f,  //
                               27.712812f, -22.627417f, 27.712812f};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(p.m[k], expected[k]) << "entry " << k;
    }
}

TEST(IsometricProjection, HalfScaleHalvesEveryEntry) {
    const Matrix3 p = isometric_projection(2.0f);
    EXPECT_EQ(p.m[0], 16.0f);
    EXPECT_EQ(p.m[1], 0.0f);
    EXPECT_EQ(p.m[2], -16.0f);
    EXPECT_EQ(p.m[4], -19.595917f);
    // Halving changes just the exponent of a float, so the quotient is exact and must equal the
    // literal above.
    EXPECT_EQ(p.m[4], -39.191833f / 2.0f);
}

class IsometricProjectionScale : public ::testing::TestWithParam<float> {};

TEST_P(IsometricProjectionScale, EachEntryIsTheConstantDividedByUpt) {
    const float upt = GetParam();
    const Matrix3 p = isometric_projection(upt);
    // Divisions, not products with 1 / upt: each entry must round only once.
    const float constants[9] = {32.0f,      0.0f,        -32.0f,  //
                                -16.0f,     -39.191833f, -16.0f,  //
                                27.712812f, -22.627417f, 27.712812f};
    for (int k = 0; k < 9; ++k) {
        // With an upt of 3, 7 or 0.3 a product with the rounded reciprocal could differ in the
        // last bit, and this exact comparison would catch it.
        EXPECT_EQ(p.m[k], constants[k] / upt) << "entry " << k << ", upt " << upt;
    }
    EXPECT_EQ(p.m[1], 0.0f);
}

TEST_P(IsometricProjectionScale, RowsAreOrthogonalWithEqualLength) {
    const float upt = GetParam();
    const Matrix3 p = isometric_projection(upt);
    const Vector3 rows[3] = {
        {p.m[0], p.m[1], p.m[2]}, {p.m[3], p.m[4], p.m[5]}, {p.m[6], p.m[7], p.m[8]}};
    // Each row of constants has squared length 2048: 1024 + 0 + 1024 for the first, about 256 +
    // 1536 + 256 for the second. The root is 32 * sqrt(2), about 45.25, which upt then divides.
    const double length = 32.0 * std::sqrt(2.0) / upt;
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(std::sqrt(dot(rows[r], rows[r])), length, 1e-5 * length) << "row " << r;
        // Starting at r + 1 visits each pair of rows once. The tolerance grows with length squared
        // because a dot product scales with both row lengths.
        for (int s = r + 1; s < 3; ++s) {
            EXPECT_NEAR(dot(rows[r], rows[s]), 0.0, 1e-5 * length * length)
                << "rows " << r << " and " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, IsometricProjectionScale,
                         ::testing::Values(1.0f, 2.0f, 3.0f, 0.5f, 7.0f, 0.3f));

// Plain division of 0 by upt would not pass: 0 / 0 is NaN and 0 / -2 is -0. The entry has to be a
// positive zero whatever the scale.
TEST(IsometricProjection, EntryZeroOneIsZeroForAnyUpt) {
    for (float upt : {0.0f, -2.0f, 1e-30f, std::numeric_limits<float>::infinity()}) {
        const Matrix3 p = isometric_projection(upt);
        EXPECT_EQ(p.m[1], 0.0f) << "upt " << upt;
        // Needed besides the comparison above, since -0 == 0 holds.
        EXPECT_FALSE(std::signbit(p.m[1])) << "upt " << upt;
    }
}

// Compares field by field and exactly, which suits copied values; a NaN in a direction or
// intensity would make a light differ from itself.
bool same_light(const Light& a, const Light& b) {
    return a.type == b.type && a.shadow == b.shadow && a.direction.x == b.direction.x &&
           a.direction.y == b.direction.y && a.direction.z == b.direction.z &&
           a.intensity == b.intensity;
}

TEST(ContextInit, CopiesSettingsAndStartsDeviceAndPool) {
    // A value set in the caller's environment would otherwise change the pool size expected below.
    ThreadsVariable unset(nullptr);
    Light lights[2];
    lights[0].type = LIGHT_DIFFUSE;
    lights[0].shadow = true;
    lights[0].direction = {1.0f, -2.0f, 0.5f};
    lights[0].intensity = 0.75f;
    // An arbitrary type number, to show that initialisation stores it unchanged.
    lights[1].type = 7;
    lights[1].direction = {0.0f, 0.0f, -1.0f};
    lights[1].intensity = 0.25f;
    const PaletteData palette;

    auto context = std::make_unique<Context>();
    context_init(*context, lights, 2, DITHER_BAYER, 8.5f, palette, 2.0f);
    lights[0].intensity = 9.0f;  // the context keeps its own copy

    ASSERT_EQ(context->lights.size(), 2u);
    EXPECT_EQ(context->lights[0].intensity, 0.75f);
    // Puts the original value back so that same_light can compare the whole light with the
    // context's copy.
    lights[0].intensity = 0.75f;
    EXPECT_TRUE(same_light(context->lights[0], lights[0]));
    EXPECT_TRUE(same_light(context->lights[1], lights[1]));
    EXPECT_EQ(context->dither_mode, DITHER_BAYER);
    EXPECT_EQ(context->stability, 8.5f);
    const Matrix3 expected = isometric_projection(2.0f);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(context->projection.m[k], expected.m[k]) << "entry " << k;
    }
    EXPECT_TRUE(context->palette == PaletteData());
    EXPECT_NE(context->device, nullptr);
    // No scene exists until context_begin_scene is called.
    EXPECT_EQ(context->scene, nullptr);
    ASSERT_NE(context->thread_pool, nullptr);
    // The expected count comes from the same function and hardware report, so the test holds on
    // machines of any size, even where hardware_concurrency returns 0 and the count becomes 1.
    EXPECT_EQ(context->thread_pool->worker_count(),
              choose_worker_count(std::thread::hardware_concurrency(), nullptr));
    EXPECT_NO_THROW(context.reset());
}

// A null light pointer is accepted together with a count of 0. The variable is read through the
// real environment here, so "3" must give three workers whatever the hardware reports.
TEST(ContextInit, EmptyLightListAndVariableSizedPool) {
    ThreadsVariable three("3");
    Context context;
    context_init(context, nullptr, 0, DITHER_NONE, 0.0f, PaletteData(), 1.0f);
    EXPECT_TRUE(context.lights.empty());
    ASSERT_NE(context.thread_pool, nullptr);
    EXPECT_EQ(context.thread_pool->worker_count(), 3u);
}

// The scene is left open on purpose, so that destroying the context has to deal with it. The scene
// refers to the same device as the context, which teardown must allow for.
TEST(ContextInit, DestroysAnOpenSceneWithTheContext) {
    auto context = std::make_unique<Context>();
    context_init(*context, nullptr, 0, DITHER_NONE, 0.0f, PaletteData(), 1.0f);
    context_begin_scene(*context);
    ASSERT_NE(context->scene, nullptr);
    EXPECT_EQ(context->scene->device, context->device);
    EXPECT_NO_THROW(context.reset());
}

}  // namespace
}  // namespace Sprell
