/*
 * Checks matrix inversion and the camera rays built from it. The table cases compare inverses
 * entry by entry with hand-worked matrices, while a general matrix and the projection are
 * multiplied back to the identity within a tolerance. The ray tests first pin origin and direction
 * on plain numbers, then send a ray through the inverted projection and back, so that last check
 * also rests on the inverse being right.
 */
#include <gtest/gtest.h>

#include "render/camera.h"
#include "render/context.h"

namespace Sprell {
namespace {

struct InverseCase {
    const char* name;
    Matrix3 input;
    Matrix3 expected;
};

class InverseExact : public ::testing::TestWithParam<InverseCase> {};

// Exact comparison works because the expected entries are integers or power-of-two fractions,
// which a float holds without rounding. EXPECT_EQ compares values, so an entry of -0 still matches
// 0.
TEST_P(InverseExact, MatchesHandInverse) {
    const InverseCase& c = GetParam();
    const Matrix3 result = inverse(c.input);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(result.m[k], c.expected.m[k]) << "entry " << k;
    }
}

// SwapWithScale has determinant -2, so it also shows that a negative determinant is inverted and
// not taken for singular. The lambda makes each name part of a test name, so names must be unique
// and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InverseExact,
    ::testing::Values(InverseCase{"Identity", identity_matrix(), identity_matrix()},
                      InverseCase{"Diagonal", Matrix3{{2, 0, 0, 0, 4, 0, 0, 0, 8}},
                                  Matrix3{{0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f}}},
                      // Singular matrices fall back to the identity.
                      InverseCase{"EqualRows", Matrix3{{1, 2, 3, 4, 5, 6, 4, 5, 6}},
                                  identity_matrix()},
                      InverseCase{"Zero", Matrix3{}, identity_matrix()},
                      // A shear tells a transposed result apart from the right one.
                      InverseCase{"Shear", Matrix3{{1, 2, 0, 0, 1, 0, 0, 0, 1}},
                                  Matrix3{{1, -2, 0, 0, 1, 0, 0, 0, 1}}},
                      InverseCase{"ShearBelow", Matrix3{{1, 0, 0, 0, 1, 0, 3, 0, 1}},
                                  Matrix3{{1, 0, 0, 0, 1, 0, -3, 0, 1}}},
                      InverseCase{"SwapWithScale", Matrix3{{2, 0, 0, 0, 0, 1, 0, 1, 0}},
                                  Matrix3{{0.5f, 0, 0, 0, 0, 1, 0, 1, 0}}}),
    [](const ::testing::TestParamInfo<InverseCase>& info) { return info.param.name; });

TEST(Inverse, UndoesAGeneralMatrixAndTheProjection) {
    // The determinant is -3, so the inverse holds thirds that a float must round; hence the
    // tolerance below.
    const Matrix3 general{{1, 2, 3, 4, 5, 6, 7, 8, 10}};
    const Matrix3 projection = isometric_projection(2.0f);
    for (const Matrix3& m : {general, projection}) {
        const Matrix3 product = m * inverse(m);
        const Matrix3 id = identity_matrix();
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(product.m[k], id.m[k], 1e-5) << "entry " << k;
        }
    }
}

TEST(CameraRay, IdentityCameraStartsAtTheSamplePosition) {
    const Ray ray = camera_ray(identity_matrix(), 3.0f, 4.0f, -2.0f);
    EXPECT_EQ(ray.origin.x, 3.0f);
    EXPECT_EQ(ray.origin.y, 4.0f);
    EXPECT_EQ(ray.origin.z, -2.0f);
    EXPECT_EQ(ray.direction.x, 0.0f);
    EXPECT_EQ(ray.direction.y, 0.0f);
    EXPECT_EQ(ray.direction.z, 1.0f);
}

TEST(CameraRay, DirectionIsTheThirdColumnUnnormalised) {
    const Matrix3 camera_inverse{{1, 2, 3, 4, 5, 6, 7, 8, 10}};
    // The origin is the matrix times (1, -1, 2); its first row gives 1 - 2 + 6 = 5.
    const Ray ray = camera_ray(camera_inverse, 1.0f, -1.0f, 2.0f);
    EXPECT_EQ(ray.origin.x, 1 - 2 + 6.0f);
    EXPECT_EQ(ray.origin.y, 4 - 5 + 12.0f);
    EXPECT_EQ(ray.origin.z, 7 - 8 + 20.0f);
    EXPECT_EQ(ray.direction.x, 3.0f);
    EXPECT_EQ(ray.direction.y, 6.0f);
    EXPECT_EQ(ray.direction.z, 10.0f);
}

TEST(CameraRay, ProjectsBackToTheSampleAndOneDepthUnitPerStep) {
    const Matrix3 camera = isometric_projection(1.0f);
    const Ray ray = camera_ray(inverse(camera), 10.5f, -20.5f, -100.0f);
    const Vector3 start = camera * ray.origin;
    // One unit along the ray adds one unit of depth and leaves the projected position unchanged,
    // which normalising the direction would break.
    const Vector3 step = camera * ray.direction;
    EXPECT_NEAR(start.x, 10.5f, 1e-3);
    EXPECT_NEAR(start.y, -20.5f, 1e-3);
    EXPECT_NEAR(start.z, -100.0f, 1e-3);
    EXPECT_NEAR(step.x, 0.0f, 1e-6);
    EXPECT_NEAR(step.y, 0.0f, 1e-6);
    EXPECT_NEAR(step.z, 1.0f, 1e-6);
}

}  // namespace
}  // namespace Sprell
