// One sprite's Embree scene: the meshes it was built from, their flags and bounds, and how a
// mesh is placed into it.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/embree_adapter.h"
#include "core/records.h"

namespace Sprell {

inline constexpr std::uint32_t kMaxSceneMeshes = 128;

// Sees every ray a scene is asked about, just before Embree traces it. The benchmark installs
// one to count the rays of a view and to replay them on their own; a test installs one to
// compare the rays of the packet path with those of the single-ray path.
enum class OcclusionRays { shadow, ambient };

class RayObserver {
  public:
    virtual ~RayObserver() = default;
    virtual void single(const RTCRay& ray, bool occlusion) = 0;
    // Packets as handed to Embree: `valid` marks the traced lanes with -1.
    virtual void packet(const int* valid, const RTCRayHit16& rays) = 0;
    virtual void packet(const int* valid, const RTCRay16& rays, OcclusionRays kind) = 0;
};

// Where on a mesh's triangles a camera packet's hit is cast again as a single ray: within a
// barycentric band along each triangle's edges, or inside one of its regions, boxes around
// where another triangle comes near it.
struct TieRegion {
    Vector3 lo;
    Vector3 hi;
};

struct MeshTies {
    std::vector<float> bands;                 // per triangle
    std::vector<std::uint32_t> first_region;  // per triangle, and one past the last
    std::vector<TieRegion> regions;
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
    MeshTies ties[kMaxSceneMeshes];  // filled once the scene is committed
    // The coordinate bound the ties were found for; rays starting beyond it are cast alone.
    float tie_reach = 0.0f;
    RayObserver* ray_observer = nullptr;  // not owned; null unless the benchmark or a test watches
};

void scene_add_mesh(Scene& scene, const Mesh& mesh,
                    const std::function<Vertex(Vector3, Vector3)>& transform, MeshFlag flags);

// Placement of one vertex: position by matrix and translation, normal by the matrix alone.
Vertex transform_vertex(const Transform& transform, Vector3 position, Vector3 normal);

// Lets occlusion rays pass through faces whose geometric normal points along the ray.
void backface_occlusion_filter(const RTCFilterFunctionNArguments* args);

}  // namespace Sprell
