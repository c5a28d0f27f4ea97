// The colour of one sub-sample: texture, lights, shadows and ambient occlusion at the visible
// surface, through single-ray queries or for a pixel's sub-samples through packets.
#pragma once

#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/ray_queries.h"
#include "render/view_records.h"

namespace Sprell {

Vector3 sample_texture(const Texture& texture, float u, float v);
// One sub-sample with single-ray queries: the reference for shade_sub_samples.
bool shade_sample(const Scene& scene, float sx, float sy, const Matrix3& camera_inverse, float z0,
                  const std::vector<Light>& lights, PixelSample& sample);
// The sub-samples of a pixel whose camera rays gave `hits` (`found` lanes found a surface),
// with packet queries. `shadow_masks` is scratch with one entry per light.
void shade_sub_samples(const ViewJob& job, Vector3 view, LaneMask found, const SurfaceHit* hits,
                       LaneMask* shadow_masks, PixelSample* samples);

}  // namespace Sprell
