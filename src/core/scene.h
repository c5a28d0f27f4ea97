// One sprite's Embree scene: the meshes it was built from, their flags and bounds, and how a
// mesh is placed into it.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>

#include "core/embree_adapter.h"
#include "core/records.h"

namespace Sprell {

inline constexpr std::uint32_t kMaxSceneMeshes = 128;

// Sees every ray a scene is asked about, just before Embree traces it. The benchmark installs
// one to count the rays of a view and to replay them on their own; a test installs one to
// compare the rays of the packet path with those of the single-ray path.
class RayObserver {
  public:
    virtual ~RayObserver() = default;
    virtual void single(const RTCRay& ray, bool occlusion) = 0;
    // Packets as handed to Embree: `valid` marks the traced lanes with -1.
    virtual void packet(const int* valid, const RTCRayHit16& rays) = 0;
    virtual void packet(const int* valid, const RTCRay16& rays) = 0;
    virtual void packet(const int* valid, const RTCRay8& rays) = 0;
};

struct Scene {
    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene();

    // Slot i holds the i-th mesh added; its Embree geometry id is i.
    const Mesh* meshes[kMaxSceneMeshes] = {};
    std::bitset<kMaxSceneMeshes> mask_meshes;
    std::bitset<kMaxSceneMeshes> ghost_meshes;
    std::uint32_t mesh_count = 0;
    float min_x = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
    float min_z = std::numeric_limits<float>::infinity();
    float max_z = -std::numeric_limits<float>::infinity();
    RTCDevice device = nullptr;  // borrowed from the Context
    RTCScene embree_scene = nullptr;
    RayObserver* ray_observer = nullptr;  // not owned; null unless the benchmark or a test watches
};

void scene_add_mesh(Scene& scene, const Mesh& mesh,
                    const std::function<Vertex(Vector3, Vector3)>& transform, MeshFlag flags);

// Placement of one vertex: position by matrix and translation, normal by the matrix alone.
Vertex transform_vertex(const Transform& transform, Vector3 position, Vector3 normal);

// Lets occlusion rays pass through faces whose geometric normal points along the ray.
void backface_occlusion_filter(const RTCFilterFunctionNArguments* args);

}  // namespace Sprell
