// Small hand-built scenes shared by the scene, ray-query, shading and camera tests.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "palette/palette.h"
#include "render/context.h"

namespace Sprell::test_support {

// Owns the arrays a Mesh points at; keep it at a fixed address while a scene refers to it.
struct OwnedMesh {
    std::vector<Vector3> vertices;
    std::vector<Vector3> normals;
    std::vector<Vector2> uvs;
    std::vector<Face> faces;
    std::vector<Material> materials{Material{}};
    Mesh mesh;

    // Re-points `mesh` at the arrays; call after the last change to them.
    const Mesh& view() {
        mesh.vertices = vertices.data();
        mesh.vertex_count = vertices.size();
        mesh.normals = normals.data();
        mesh.normal_count = normals.size();
        mesh.uvs = uvs.data();
        mesh.uv_count = uvs.size();
        mesh.faces = faces.data();
        mesh.face_count = faces.size();
        mesh.materials = materials.data();
        mesh.material_count = materials.size();
        return mesh;
    }

    // One triangle with the same normal at its three corners.
    void add_triangle(Vector3 a, Vector3 b, Vector3 c, Vector3 normal, std::uint64_t material = 0) {
        const auto base = static_cast<std::uint64_t>(vertices.size());
        for (const Vector3& p : {a, b, c}) {
            vertices.push_back(p);
            normals.push_back(normal);
            uvs.push_back({});
        }
        Face face;
        face.material = material;
        face.indices[0] = base;
        face.indices[1] = base + 1;
        face.indices[2] = base + 2;
        faces.push_back(face);
    }
};

inline Light light(std::uint16_t type, Vector3 direction, float intensity, bool shadow = false) {
    Light l;
    l.type = type;
    l.direction = direction;
    l.intensity = intensity;
    l.shadow = shadow;
    return l;
}

inline Transform identity_transform() {
    return Transform{identity_matrix(), {}};
}

// A context with an open scene; the meshes are declared first so they outlive the scene.
struct SceneBuilder {
    std::deque<OwnedMesh> meshes;
    Context context;

    explicit SceneBuilder(float upt = 1.0f) {
        context_init(context, nullptr, 0, DITHER_NONE, 0.0f, PaletteData(), upt);
        context_begin_scene(context);
    }

    OwnedMesh& new_mesh() { return meshes.emplace_back(); }

    void add(OwnedMesh& mesh, MeshFlag flags = MESH_NONE,
             const Transform& transform = identity_transform()) {
        context_add_model(context, mesh.view(), transform, flags);
    }

    // Square [x0, x0 + size] x [y0, y0 + size] in the plane z, as two triangles whose geometric
    // normal points along -z (towards a camera looking down +z) or +z.
    OwnedMesh& add_square(float z, MeshFlag flags = MESH_NONE, bool faces_minus_z = true,
                          float x0 = 0.0f, float y0 = 0.0f, float size = 4.0f) {
        OwnedMesh& mesh = new_mesh();
        const Vector3 p00{x0, y0, z}, p10{x0 + size, y0, z}, p01{x0, y0 + size, z},
            p11{x0 + size, y0 + size, z};
        if (faces_minus_z) {
            mesh.add_triangle(p00, p01, p10, {0, 0, -1});
            mesh.add_triangle(p11, p10, p01, {0, 0, -1});
        } else {
            mesh.add_triangle(p00, p10, p01, {0, 0, 1});
            mesh.add_triangle(p11, p01, p10, {0, 0, 1});
        }
        add(mesh, flags);
        return mesh;
    }

    void commit() { context_finalize_scene(context); }
    Scene& scene() { return *context.scene; }
};

}  // namespace Sprell::test_support
