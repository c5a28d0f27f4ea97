"""The tool's copy of the palette's regions against the module itself: every palette colour,
and colours between the regions' entries, rendered through the module as flat unlit quads in
each region the tool chooses. The index the module picks for each must be the one the tool
predicts, so that a change of the regions on either side fails here."""

import itertools

import numpy as np
import pytest

import _q5_renderer as q5
from harbane_q5.colors import srgb_to_linear
from harbane_q5.palette import GENERAL_REGION, GREY_REGION, REGION_ENTRIES, nearest_entries
from harbane_q5.render.camera import PROJECTION

# Scene x and y become image pixels under this view (up to float rounding).
ALIGNED_VIEW = np.linalg.inv(PROJECTION).astype(np.float32)
# Colour k fills the 2x2-pixel cell (k % COLUMNS, k // COLUMNS), its edges well away from any
# sub-sample, so all of the cell's samples see the quad.
COLUMNS = 32
CELL_INSET = 0.05
RANDOM_COLOURS = 200


def rendered_indices(colors, region):
    """The palette index the module draws for each linear colour as a quad's whole colour: no
    lights, no ambient occlusion, the colour as the ambient term."""
    cells = np.arange(len(colors))
    x0 = 2.0 * (cells % COLUMNS) + CELL_INSET
    y0 = 2.0 * (cells // COLUMNS) + CELL_INSET
    x1, y1 = x0 + 2 - 2 * CELL_INSET, y0 + 2 - 2 * CELL_INSET
    corners = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    vertices = np.stack([np.stack([x, y, np.full_like(x, 5.0)], axis=1) for x, y in corners],
                        axis=1).reshape(-1, 3).astype(np.float32)
    base = 4 * cells[:, None].astype(np.uint32)
    faces = np.concatenate([base + [0, 2, 1], base + [0, 3, 2]], axis=1).reshape(-1, 3)
    materials = [dict(flags=q5.MATERIAL_NO_AO, region=region, specular_exponent=1.0,
                      specular_color=(0.0, 0.0, 0.0), ambient_color=tuple(map(float, c)),
                      color=(0.0, 0.0, 0.0)) for c in colors]
    context = q5.Context([], q5.DITHER_NONE, 0.0, 1.0)
    context.begin_render()
    context.add_mesh(vertices, np.tile(np.float32([0, 0, -1]), (len(vertices), 1)),
                     np.zeros((len(vertices), 2), np.float32), faces.astype(np.uint32),
                     np.repeat(cells, 2).astype(np.uint32), materials,
                     np.eye(3, dtype=np.float32), np.zeros(3, np.float32))
    context.finalize_render()
    result = context.render_view(ALIGNED_VIEW)
    context.end_render()
    rows = 2 * (cells // COLUMNS) - int(result["y_offset"])
    columns = 2 * (cells % COLUMNS) - int(result["x_offset"])
    return result["pixels"][rows, columns]


def sample_colours():
    """sRGB colours: the palette's own, those halfway between neighbouring entries of the
    regions, and random ones (sRGB bytes survive the module's conversion unchanged)."""
    palette = np.asarray(q5.palette_rgb(), dtype=np.int64)
    halfway = [(palette[a] + palette[b]) // 2
               for entries in REGION_ENTRIES.values() for a, b in itertools.pairwise(entries)]
    rng = np.random.default_rng(17)
    return np.concatenate([palette, halfway, rng.integers(0, 256, (RANDOM_COLOURS, 3))])


@pytest.mark.parametrize("region", [GENERAL_REGION, GREY_REGION])
def test_the_tool_predicts_every_match_the_module_makes(region):
    colors = srgb_to_linear(sample_colours())
    module = rendered_indices(colors, region)
    predicted = nearest_entries(colors, region)
    wrong = np.flatnonzero(module != predicted)
    srgb = sample_colours()
    # (sRGB colour, the module's index, the tool's) of the first few that differ.
    assert not len(wrong), [(srgb[k].tolist(), int(module[k]), int(predicted[k]))
                            for k in wrong[:8]]
