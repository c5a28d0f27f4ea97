// One row of a view: the sub-samples of each pixel, and their resolve into the pixel.
#pragma once

#include "render/view_records.h"

namespace Sprell {

// Sampling and resolve of one row of the view into `pixels` (width records, empty on entry).
// Returns early, leaving the row unfinished, once the view is abandoned.
void render_row(const ViewJob& job, int row, PixelSample* pixels);

}  // namespace Sprell
