/*
 * Copies meshes, already placed by a caller's transform, into an Embree scene, one triangle
 * geometry per mesh. Adding a mesh claims the next slot, fills and commits a geometry while
 * widening the scene's bounds, attaches it, and only then records the mesh and its flags. Embree
 * reports failures through the device, so the steps that could fail are followed by a check that
 * turns a pending error into an exception. The scene itself is not committed here; that has to
 * follow the last mesh added.
 */
#include "core/scene.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/device.h"

namespace Sprell {
namespace {

// Serves all three buffers: three packed floats and three 32-bit indices both take 12 bytes.
constexpr unsigned kBufferStride = 3 * sizeof(float);

// The two tests per axis are independent, not else-if, because the bounds start inverted at
// infinity: a first point with x = 2 must set both min_x and max_x to 2.
void extend_bounds(Scene& scene, Vector3 p) {
    // Written as "greater than" / "less than" so that NaN moves no bound.
    if (p.x > scene.max_x)
        scene.max_x = p.x;
    if (p.x < scene.min_x)
        scene.min_x = p.x;
    if (p.y > scene.max_y)
        scene.max_y = p.y;
    if (p.y < scene.min_y)
        scene.min_y = p.y;
    if (p.z > scene.max_z)
        scene.max_z = p.z;
    if (p.z < scene.min_z)
        scene.min_z = p.z;
}

void fill_geometry(Scene& scene, RTCGeometry geometry, const Mesh& mesh,
                   const std::function<Vertex(Vector3, Vector3)>& transform) {
    // Has to come before the normals are bound, since attribute slot 0 does not exist until the
    // count says so.
    rtcSetGeometryVertexAttributeCount(geometry, 1);
    auto* positions = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, kBufferStride, mesh.vertex_count));
    auto* normals = static_cast<float*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0, RTC_FORMAT_FLOAT3,
                                kBufferStride, mesh.vertex_count));
    auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, kBufferStride, mesh.face_count));
    // Asked before the null test, so that an error pending on the device wins over the generic
    // message.
    throw_pending_device_error();
    if (positions == nullptr || normals == nullptr || indices == nullptr) {
        throw std::runtime_error("Embree: failed to allocate geometry buffer");
    }
    for (std::size_t k = 0; k < mesh.vertex_count; ++k) {
        const Vertex vertex = transform(mesh.vertices[k], mesh.normals[k]);
        positions[3 * k + 0] = vertex.position.x;
        positions[3 * k + 1] = vertex.position.y;
        positions[3 * k + 2] = vertex.position.z;
        normals[3 * k + 0] = vertex.normal.x;
        normals[3 * k + 1] = vertex.normal.y;
        normals[3 * k + 2] = vertex.normal.z;
        extend_bounds(scene, vertex.position);
    }
    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        for (int corner = 0; corner < 3; ++corner) {
            // Indices count from this mesh's own first vertex, as each mesh has its own geometry.
            // Corner 1 of face 2 lands in element 7.
            indices[3 * f + corner] = static_cast<std::uint32_t>(mesh.faces[f].indices[corner]);
        }
    }
    // Affects occlusion queries only; intersection queries still report back faces.
    rtcSetGeometryOccludedFilterFunction(geometry, backface_occlusion_filter);
    rtcCommitGeometry(geometry);
    throw_pending_device_error();
}

}  // namespace

// The handle is still null if creating the Embree scene failed. The device is borrowed and stays
// untouched.
Scene::~Scene() {
    if (embree_scene != nullptr) {
        rtcReleaseScene(embree_scene);
    }
}

// The normal is rescaled to unit length because the matrix may scale it.
Vertex transform_vertex(const Transform& transform, Vector3 position, Vector3 normal) {
    return {transform.matrix * position + transform.translation,
            normalized_or_zero(transform.matrix * normal)};
}

// Stores the mesh's address, not a copy, so the mesh must outlive the scene's use of it.
void scene_add_mesh(Scene& scene, const Mesh& mesh,
                    const std::function<Vertex(Vector3, Vector3)>& transform, MeshFlag flags) {
    if (scene.mesh_count >= kMaxSceneMeshes) {
        throw std::runtime_error("scene mesh limit exceeded (max " +
                                 std::to_string(kMaxSceneMeshes) + ")");
    }
    const std::uint32_t slot = scene.mesh_count;
    RTCGeometry geometry = rtcNewGeometry(scene.device, RTC_GEOMETRY_TYPE_TRIANGLE);
    try {
        throw_pending_device_error();
        if (geometry == nullptr) {
            throw std::runtime_error("Embree: failed to allocate geometry");
        }
        fill_geometry(scene, geometry, mesh, transform);
        // Attach with the slot as id, so geometry id and slot index can never disagree.
        rtcAttachGeometryByID(scene.embree_scene, geometry, slot);
        throw_pending_device_error();
    } catch (...) {
        if (geometry != nullptr) {
            rtcReleaseGeometry(geometry);
        }
        throw;
    }
    // Attaching gave the scene its own reference, so dropping this one leaves the geometry alive
    // until the scene goes.
    rtcReleaseGeometry(geometry);
    scene.meshes[slot] = &mesh;
    scene.mask_meshes.set(slot, (flags & MESH_MASK) != 0);
    scene.ghost_meshes.set(slot, (flags & MESH_GHOST) != 0);
    // Raised last, so an add that throws leaves the slot free for the next one.
    scene.mesh_count = slot + 1;
}

void backface_occlusion_filter(const RTCFilterFunctionNArguments* args) {
    // Packet queries call this with several lanes; only the valid ones are ours to judge.
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) {
            continue;
        }
        const float d = RTCRayN_dir_x(args->ray, args->N, i) * RTCHitN_Ng_x(args->hit, args->N, i) +
                        RTCRayN_dir_y(args->ray, args->N, i) * RTCHitN_Ng_y(args->hit, args->N, i) +
                        RTCRayN_dir_z(args->ray, args->N, i) * RTCHitN_Ng_z(args->hit, args->N, i);
        // A ray along (0, 0, 1) meeting a normal (0, 0, 1) gives 1 and passes through; a normal
        // (0, 0, -1) gives -1 and blocks. Exactly 0 still blocks.
        if (d > 0.0f) {
            // Clearing the lane makes Embree discard this hit and search on along the ray.
            args->valid[i] = 0;
        }
    }
}

}  // namespace Sprell
