"""Rendered images of tiny scenes whose pixels can be worked out by hand.

The view matrix is the inverse of the isometric projection, so the camera maps scene x and y
to image pixels and scene z to depth (up to float rounding). Pixel centres then sit at
half-integers and sub-samples at quarter offsets from them; every edge below lies well away
from any sample position.
"""

import types

import numpy as np
import pytest

import _q5_renderer as q5

ROOT6 = 39.191833
PROJECTION = np.array(
    [[32.0, 0.0, -32.0], [-16.0, -ROOT6, -16.0], [27.712812, -22.627417, 27.712812]]
)
TOWARDS_VIEWER = (0.0, 0.0, -1.0)


def aligned_view(upt=1.0):
    return np.linalg.inv(PROJECTION / upt).astype(np.float32)


def light(kind=q5.LIGHT_HEMI, direction=TOWARDS_VIEWER, intensity=1.0, shadow=False, upt=1.0):
    # Lights are given relative to the view; turn the wanted scene direction into view space.
    view_direction = aligned_view(upt).astype(np.float64) @ np.array(direction)
    return types.SimpleNamespace(
        type=kind, shadow=shadow, intensity=intensity, direction=view_direction
    )


def material(color=(0.5, 0.5, 0.5), region=0, flags=q5.MATERIAL_NO_AO, **extra):
    entry = dict(
        flags=flags,
        region=region,
        specular_exponent=1.0,
        specular_color=(0.0, 0.0, 0.0),
        ambient_color=(0.0, 0.0, 0.0),
        color=color,
    )
    entry.update(extra)
    return entry


def quad(x0, y0, x1, y1, z):
    """Two triangles facing the viewer (normal -z), with uvs spanning 0..1 over the quad."""
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    normals = np.tile(np.array(TOWARDS_VIEWER, np.float32), (4, 1))
    uvs = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
    faces = np.array([[0, 2, 1], [0, 3, 2]], np.uint32)
    return vertices, normals, uvs, faces


def render(meshes, lights=(), dither=q5.DITHER_NONE, silhouette=False, stability=0.0):
    """meshes: list of (quad arrays, material dict, mask flags)."""
    context = q5.Context(list(lights), dither, stability, 1.0)
    context.begin_render()
    for (vertices, normals, uvs, faces), mat, mask in meshes:
        context.add_mesh(
            vertices, normals, uvs, faces, np.zeros(len(faces)), [mat],
            np.eye(3), np.zeros(3), mask,
        )
    context.finalize_render()
    method = context.render_silhouette if silhouette else context.render_view
    result = method(aligned_view())
    context.end_render()
    return result


def srgb_to_linear(byte):
    s = byte / 255.0
    return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4


def palette_linear(index):
    return tuple(srgb_to_linear(int(b)) for b in q5.palette_rgb()[index])


def brightness(index):
    r, g, b = (int(c) for c in q5.palette_rgb()[index])
    return 0.299 * r + 0.587 * g + 0.114 * b


BODY = quad(0.3, 0.05, 4.3, 1.95, 5.0)


@pytest.mark.parametrize("silhouette", [False, True])
def test_centre_ray_decides_coverage_and_crop(silhouette):
    # Centres at x = 0.5 .. 3.5 and y = 0.5, 1.5 fall inside; x = 4.5 does not, although a
    # column of its sub-samples does: without outline anti-aliasing the centre decides.
    result = render([(BODY, material(region=6), 0)], [light()], silhouette=silhouette)
    assert (result["width"], result["height"]) == (4, 2)
    assert (result["x_offset"], result["y_offset"]) == (0, 0)
    assert (result["pixels"] == 1).all()


def test_flat_lit_surface_maps_to_its_palette_entry():
    # A hemisphere light straight along the normal contributes intensity x colour.
    result = render([(BODY, material(color=palette_linear(100)), 0)], [light()])
    assert (result["pixels"] == 100).all()


def test_ambient_colour_is_added_to_light():
    half = tuple(c / 2 for c in palette_linear(140))
    mat = material(color=half, ambient_color=half)
    result = render([(BODY, mat, 0)], [light(intensity=1.0)])
    assert (result["pixels"] == 140).all()


GREY_REGION = list(range(10, 22)) + [226, 240, 241, 242]


def nearest_grey(value):
    def distance(index):
        return sum((c - value) ** 2 for c in palette_linear(index))

    return min(GREY_REGION, key=distance)


@pytest.mark.parametrize("dark", [False, True])
def test_outline_pixels_average_their_covered_share(dark):
    # Column x = 4.5 has its centre outside but four sub-samples (x = 4.125) on the surface:
    # the anti-aliased surface claims it with 4 of 16 covered. Column x = 0.5 has 12 of 16.
    # Uncovered sub-samples count as black; the dark variant darkens by a further factor.
    flags = q5.MATERIAL_BACKGROUND_AA_DARK if dark else q5.MATERIAL_BACKGROUND_AA
    result = render([(BODY, material(region=4, flags=flags), 0)], silhouette=True)
    assert (result["width"], result["height"]) == (5, 2)

    def shade(covered):
        return 0.5 * covered * (covered * 0.5 + 0.5 if dark else 1.0)

    expected = [nearest_grey(shade(c)) for c in (0.75, 1.0, 1.0, 1.0, 0.25)]
    assert result["pixels"].tolist() == [expected, expected]


def test_outline_needs_four_sub_samples():
    # Only x = 4.125 lies on the surface, and only in rows y = 0.125 .. 0.625: three samples.
    body = quad(0.3, 0.05, 4.3, 0.7, 5.0)
    result = render([(body, material(region=4, flags=q5.MATERIAL_BACKGROUND_AA), 0)],
                    silhouette=True)
    assert result["width"] == 4


def test_texture_is_sampled_without_filtering():
    red, blue = palette_linear(173), palette_linear(137)
    texture = np.array([[red, blue]], np.float32)
    mat = material(flags=q5.MATERIAL_NO_AO | q5.MATERIAL_HAS_TEXTURE, texture=texture)
    del mat["color"]
    result = render([(quad(0.05, 0.05, 3.95, 0.95, 5.0), mat, 0)], [light()])
    assert result["pixels"].tolist() == [[173, 173, 137, 137]]


@pytest.mark.parametrize("silhouette", [False, True])
def test_ghost_mesh_is_invisible_to_camera_rays(silhouette):
    plain = render([(BODY, material(region=6), 0)], [light()], silhouette=silhouette)
    ghost = quad(-2.0, -2.0, 8.0, 4.0, 1.0)
    with_ghost = render(
        [(BODY, material(region=6), 0), (ghost, material(region=5), q5.MESH_GHOST)],
        [light()],
        silhouette=silhouette,
    )
    assert with_ghost["pixels"].tolist() == plain["pixels"].tolist()


def facing_away(mesh):
    """The same quad with its winding and normals reversed, so it faces +z."""
    vertices, normals, uvs, faces = mesh
    return vertices, -normals, uvs, faces[:, ::-1].copy()


# Between the body and a light that shines from the viewer's side.
BLOCKER = quad(-2.0, -2.0, 8.0, 4.0, 1.0)
DARKEST_GENERAL = 58


def test_ghost_mesh_casts_shadows():
    lit = render([(BODY, material(color=palette_linear(100)), 0)], [light(shadow=True)])
    shadowed = render(
        [
            (BODY, material(color=palette_linear(100)), 0),
            (facing_away(BLOCKER), material(), q5.MESH_GHOST),
        ],
        [light(shadow=True)],
    )
    assert (lit["pixels"] == 100).all()
    # No light reaches the surface, so it is black: the darkest entry of region 0.
    assert shadowed["pixels"].shape == lit["pixels"].shape
    assert (shadowed["pixels"] == DARKEST_GENERAL).all()


def test_back_face_lets_shadow_rays_through():
    # The blocker faces the light, so shadow rays from the body meet its back and pass.
    scene = [
        (BODY, material(color=palette_linear(100)), 0),
        (BLOCKER, material(), q5.MESH_GHOST),
    ]
    assert (render(scene, [light(shadow=True)])["pixels"] == 100).all()


@pytest.mark.parametrize(
    "mask_flag, mat_flags",
    [(q5.MESH_MASK, q5.MATERIAL_NO_AO), (0, q5.MATERIAL_NO_AO | q5.MATERIAL_IS_MASK)],
)
def test_mask_hides_what_lies_behind_it(mask_flag, mat_flags):
    # The mask covers the left half of the body; only the right half shows.
    mask = quad(-1.0, -1.0, 2.0, 3.0, 1.0)
    result = render(
        [(BODY, material(region=6), 0), (mask, material(flags=mat_flags), mask_flag)],
        [light()],
    )
    assert (result["width"], result["height"], result["x_offset"]) == (2, 2, 2)
    assert (result["pixels"] == 1).all()


@pytest.mark.parametrize(
    "region, allowed",
    [
        (1, range(243, 255)),
        (2, range(202, 214)),
        (3, range(46, 58)),
        (9, range(243, 255)),
        (5, [10] + list(range(106, 118))),
        (7, [0]),
    ],
)
@pytest.mark.parametrize("dither", [0, 1, 2, 3])
def test_pixels_stay_within_their_colour_region(region, allowed, dither):
    mat = material(color=(0.9, 0.2, 0.1), region=region, flags=0)
    result = render([(BODY, mat, 0)], [light(), light(q5.LIGHT_DIFFUSE)], dither=dither)
    assert set(np.unique(result["pixels"])) <= set(allowed)


def test_region_255_never_shows():
    result = render([(BODY, material(region=255), 0)], [light()])
    assert (result["width"], result["height"]) == (1, 1)
    assert result["pixels"].tolist() == [[0]]


@pytest.mark.parametrize("dither", [q5.DITHER_BAYER, q5.DITHER_BLUE_NOISE])
def test_ordered_dither_is_anchored_to_projected_pixels(dither):
    # Moving the surface by whole pixels moves the image without changing its pattern.
    mid_grey = (0.2, 0.2, 0.2)
    big = quad(0.3, 0.05, 12.3, 9.95, 5.0)
    moved = quad(3.3, 2.05, 15.3, 11.95, 5.0)
    first = render([(big, material(mid_grey), 0)], [light()], dither=dither)
    second = render([(moved, material(mid_grey), 0)], [light()], dither=dither)
    assert len(np.unique(first["pixels"])) > 1
    assert ((second["x_offset"], second["y_offset"])
            == (first["x_offset"] + 3, first["y_offset"] + 2))
    assert first["pixels"][2:, 3:].tolist() == second["pixels"][:-2, :-3].tolist()


@pytest.mark.parametrize(
    "flags, expected_row",
    [(q5.MATERIAL_BACKGROUND_AA, [1, 1, 1, 1, 1]), (0, [1, 1, 0, 1])],
    ids=["outline", "plain"],
)
def test_mask_on_the_centre_ray_yields_to_an_outline_surface(flags, expected_row):
    # A thin mask strip in front covers the centre ray of column x = 2.5 but none of its
    # sub-samples. The masked centre lets the sub-samples decide: all 16 see the anti-aliased
    # surface, which takes the pixel; a plain surface leaves it empty. (The outline surface
    # also claims column x = 4.5 through its four covered sub-samples.)
    strip = quad(2.45, -1.0, 2.55, 3.0, 1.0)
    result = render(
        [(BODY, material(region=6, flags=flags), 0), (strip, material(), q5.MESH_MASK)],
        [light()],
    )
    assert (result["x_offset"], result["height"]) == (0, 2)
    assert result["pixels"].tolist() == [expected_row, expected_row]


@pytest.mark.parametrize("no_bleed", [True, False])
def test_no_bleed_colour_stays_out_of_other_surfaces(no_bleed):
    # Red ends at x = 2.3 and blue begins there: pixel x = 2.5 shows blue (its centre) with
    # four red sub-samples. Red marked no-bleed stays out of the blue pixel's average.
    red, blue = palette_linear(173), palette_linear(137)
    red_flags = q5.MATERIAL_NO_AO | (q5.MATERIAL_NO_BLEED if no_bleed else 0)
    result = render(
        [
            (quad(0.3, 0.05, 2.3, 0.95, 5.0), material(color=red, flags=red_flags), 0),
            (quad(2.3, 0.05, 4.3, 0.95, 5.0), material(color=blue), 0),
        ],
        [light()],
    )
    row = result["pixels"].tolist()[0]
    assert row[:2] == [173, 173] and row[3] == 137
    assert (row[2] == 137) == no_bleed
