// What a committed scene answers about rays: the visible surface along a camera ray, whether a
// shadow or ambient-occlusion ray is blocked, and what a hit surface is made of.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "core/scene.h"
#include "render/hemisphere.h"
#include "render/view_records.h"

namespace Sprell {

struct SurfaceHit {
    std::uint32_t geometry_id = 0;
    std::uint32_t primitive_id = 0;
    Vector3 position;
    Vector3 normal;
    float first_depth = 0.0f;  // first surface of any mesh, ghosts included
    float depth = 0.0f;        // the accepted, visible surface
    float u = 0.0f;
    float v = 0.0f;
};

bool intersect_primary(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& hit);
bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction);
bool is_mask_mesh(const Scene& scene, std::uint32_t geometry_id);
bool is_ghost_mesh(const Scene& scene, std::uint32_t geometry_id);
const Material& hit_material(const Scene& scene, std::uint32_t geometry_id,
                             std::uint32_t primitive_id);

// Packet forms of the queries above, lane i answering exactly what the single-ray query
// answers for ray i. Lanes outside `lanes` are neither traced nor written.
// intersect_primary for up to 16 camera rays along one direction; returns the lanes that found
// a surface. Position and normal are interpolated only `with_surface`.
LaneMask intersect_primary16(const Scene& scene, const Vector3* origins, Vector3 direction,
                             LaneMask lanes, bool with_surface, SurfaceHit* hits);
// is_occluded for up to 16 rays along one direction; returns the occluded lanes.
LaneMask occluded16(const Scene& scene, const Vector3* origins, Vector3 direction, LaneMask lanes);
// How many of the rays from `origin` along `directions` is_occluded would find open.
int count_open_rays(const Scene& scene, Vector3 origin, const AoDirections& directions);

// Makes camera packets traverse in Embree's incoherent mode, which needs no single-ray
// re-casts, as the renderer did before coherent packets; so that tests and the benchmark can
// compare both in one process. Not for use while views render.
void use_incoherent_camera_packets(bool incoherent);

}  // namespace Sprell
