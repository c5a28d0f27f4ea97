// Plain records shared by every stage of the renderer: maths types, lights, materials,
// the mesh view handed to scene assembly, and the numeric codes of flags, lights and dither modes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Sprell {

struct Vector2 {
    float u = 0.0f;
    float v = 0.0f;
};

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Row-major; element r * 3 + c is row r, column c. Acts on column vectors.
struct Matrix3 {
    float m[9] = {};
};

struct Transform {
    Matrix3 matrix;
    Vector3 translation;
};

struct Vertex {
    Vector3 position;
    Vector3 normal;
};

struct Light {
    std::uint16_t type = 0;  // every value other than hemi and diffuse shades as specular
    bool shadow = false;
    Vector3 direction;  // from the surface towards the light, not normalised
    float intensity = 0.0f;
};

struct Texture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    const Vector3* texels = nullptr;  // height * width linear RGB texels, row-major
    std::uint64_t texel_count = 0;
};

struct Material {
    std::uint16_t flags = 0;
    std::uint8_t region = 0;  // 255: the surface never shows
    float specular_exponent = 0.0f;
    Vector3 specular_color;
    Vector3 ambient_color;
    Texture texture;  // only with MATERIAL_HAS_TEXTURE
    Vector3 color;    // only without MATERIAL_HAS_TEXTURE
};

struct Face {
    std::uint64_t material = 0;
    std::uint64_t indices[3] = {};
};

// Non-owning view of one mesh's arrays; the owner keeps them alive while a scene refers to them.
struct Mesh {
    const Vector3* vertices = nullptr;
    std::size_t vertex_count = 0;
    const Vector3* normals = nullptr;
    std::size_t normal_count = 0;
    const Vector2* uvs = nullptr;
    std::size_t uv_count = 0;
    const Face* faces = nullptr;
    std::size_t face_count = 0;
    const Material* materials = nullptr;
    std::size_t material_count = 0;
};

// A bit set; bits other than the named ones pass through and have no effect.
enum MeshFlag : std::uint32_t {
    MESH_NONE = 0,
    MESH_MASK = 1,
    MESH_GHOST = 2,
};

enum MaterialFlag : std::uint16_t {
    MATERIAL_HAS_TEXTURE = 1,
    MATERIAL_IS_REMAPPABLE = 2,
    MATERIAL_IS_MASK = 4,
    MATERIAL_NO_AO = 8,
    MATERIAL_BACKGROUND_AA = 16,
    MATERIAL_BACKGROUND_AA_DARK = 32,
    MATERIAL_IS_VISIBLE_MASK = 64,
    MATERIAL_NO_BLEED = 128,
    MATERIAL_IS_FLAT_SHADED = 256,
};

enum LightType : std::uint16_t {
    LIGHT_HEMI = 0,
    LIGHT_DIFFUSE = 1,
    LIGHT_SPECULAR = 2,
};

enum DitherMode : std::uint8_t {
    DITHER_NONE = 0,
    DITHER_FLOYD_STEINBERG = 1,
    DITHER_BAYER = 2,
    DITHER_BLUE_NOISE = 3,
};

inline Vector3 operator+(Vector3 a, Vector3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vector3 operator-(Vector3 a, Vector3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3 operator*(Vector3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline float dot(Vector3 a, Vector3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// v scaled to unit length by the reciprocal of its length; (0, 0, 0) stays zero.
inline Vector3 normalized_or_zero(Vector3 v) {
    const float length = std::sqrt(dot(v, v));
    return length == 0.0f ? Vector3{} : v * (1.0f / length);
}

inline Vector3 operator*(const Matrix3& a, Vector3 v) {
    const float* m = a.m;
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

inline Matrix3 operator*(const Matrix3& a, const Matrix3& b) {
    Matrix3 c;
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) {
            c.m[r * 3 + col] = a.m[r * 3 + 0] * b.m[0 * 3 + col] +
                               a.m[r * 3 + 1] * b.m[1 * 3 + col] +
                               a.m[r * 3 + 2] * b.m[2 * 3 + col];
        }
    }
    return c;
}

inline Matrix3 identity_matrix() {
    return Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
}

}  // namespace Sprell
