"""Bounded outputs: a footprint past its bound refused before anything is planned, and contact
sheets kept within their bounds, enlarged less or split into pages that later runs own."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
from model_files import run, unit_cube, write
from PIL import Image

from harbane_q5 import SpriteSettings
from harbane_q5.batch import output_folder
from harbane_q5.errors import UsageError
from harbane_q5.formats.gltf_writer import GltfWriter
from harbane_q5.sprites import images, names
from harbane_q5.sprites.footprint import Footprint

# The bounds of a contact sheet (or of each of its pages) that the user guide states, and the
# manifest's list of a paged sheet's files.
SHEET_SIDE = 16384
SHEET_PIXELS = 2**24
PAGES = "contact_sheet_pages"


@pytest.mark.parametrize("width, length, refused", [
    (16, 16, False), (64, 16, False), (32, 32, False),
    (65, 1, True), (32, 33, True), (1000, 1000, True),
])
def test_footprints_are_bounded_per_side_and_in_all(width, length, refused):
    def settings():
        return SpriteSettings(views=4, footprint=Footprint(width, length))

    if not refused:
        assert settings().footprint == Footprint(width, length)
        return
    with pytest.raises(UsageError, match=f"at most 64 tiles a side and 1,024 in all, "
                                         f"got {width}x{length}"):
        settings()


def test_a_huge_footprint_is_refused_at_once_in_one_line(tmp_path):
    box = unit_cube(tmp_path)
    # The timeout only tells a refusal from the million tiles being planned.
    done = subprocess.run([sys.executable, "-m", "harbane_q5", "render", box, "-o",
                           tmp_path / "out", "--footprint", "1000x1000"],
                          capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("harbane-q5: error: --footprint: a footprint has at most 64 tiles a "
                           "side and 1,024 in all, got 1000x1000\n")
    assert not (tmp_path / "out").exists()


def cells(width, height, count):
    return [dict(width=width, height=height)] * count


def runs(count, length):
    """Rows of `length` consecutive cell numbers, as an animation's rows of frames."""
    return [range(first, first + length) for first in range(0, count * length, length)]


@pytest.mark.parametrize("results, rows, pages, scale", [
    # A few small views are enlarged as ever: 384 // (40 + 8) times.
    (cells(40, 30, 8), None, 1, 8),
    # 360 views of 24 px in 19 x 19 cells of 34 px: 8x would make 27 Mpx, 6x makes 15 Mpx.
    (cells(24, 24, 360), None, 1, 6),
    # One row of 1,000 frames at 1x is too wide: wrapped into lines, still one page.
    (cells(14, 12, 1000), runs(1, 1000), 1, 1),
    # 1,000 frames of 8 views: 8 x 1,000 cells of 72 x 70 px.
    (cells(64, 62, 8000), runs(8, 1000), 3, 1),
    # 3,000 animations of one frame: 3,000 rows of one cell.
    (cells(64, 62, 3000), runs(3000, 1), 14, 1),
])
def test_contact_sheets_stay_within_their_bounds(results, rows, pages, scale):
    layouts, got_scale = images.sheet_pages(results, rows)
    assert (len(layouts), got_scale) == (pages, scale)
    for layout in layouts:
        width, height = layout.width * scale, layout.height * scale
        assert max(width, height) <= SHEET_SIDE and width * height <= SHEET_PIXELS
    # Every cell once, in order; lines cut from one row are alike in length.
    placed = [index for layout in layouts for line in layout.rows for index in line]
    assert placed == list(range(len(results)))
    if rows is not None:
        for row in rows:
            lengths = [len(line) for layout in layouts for line in layout.rows
                       if line[0] in row]
            assert max(lengths) - min(lengths) <= 1


def test_a_view_larger_than_a_page_gets_a_page_of_its_own():
    layouts, scale = images.sheet_pages(cells(SHEET_SIDE, SHEET_SIDE, 2), runs(1, 2))
    assert scale == 1
    assert [[list(line) for line in layout.rows] for layout in layouts] == [[[0]], [[1]]]


def spinning_box(path):
    """A box turning a quarter about y in one second, as the glTF file `path`."""
    writer = GltfWriter()
    corners = np.array([(i >> 2 & 1, i >> 1 & 1, 0.4 * (i & 1)) for i in range(8)], float)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    writer.mesh(corners, np.array([(q[0], q[i], q[i + 1]) for q in quads for i in (1, 2)]))
    node = writer.add("nodes", dict(mesh=0))
    quarter = [0.0, math.sin(math.pi / 8), 0.0, math.cos(math.pi / 8)]
    writer.animation("turn", [(node, "rotation", [0, 1], [[0, 0, 0, 1], quarter], "LINEAR")])
    return write(path, writer.glb([node]))


def sheet_sizes(folder, names):
    sizes = []
    for name in names:
        with Image.open(folder / name) as image:
            sizes.append(image.size)
    return sizes


def test_a_long_animation_gets_one_sheet_within_the_bounds(tmp_path):
    box = spinning_box(tmp_path / "box.glb")
    assert run("render", box, "-o", tmp_path / "out", "--animation", "turn", "--frames", 1000,
               "--views", 1, "--size", 12, "-q") == 0
    folder = tmp_path / "out" / "box"
    [(width, height)] = sheet_sizes(folder, ["box_sheet.png"])
    assert max(width, height) <= SHEET_SIDE and width * height <= SHEET_PIXELS
    manifest = json.loads((folder / names.MANIFEST).read_text())
    assert manifest["contact_sheet"] == "box_sheet.png" and PAGES not in manifest


def test_a_small_models_sheet_keeps_its_size(tmp_path):
    box = unit_cube(tmp_path)
    assert run("render", box, "-o", tmp_path / "out", "--views", 1, "-q") == 0
    folder = tmp_path / "out" / "box"
    [entry] = json.loads((folder / names.MANIFEST).read_text())["sprites"]
    # One cell: the sprite padded by 4 px, the gap of 2 px around it, enlarged as ever.
    cell = (entry["width"] + 8, entry["height"] + 8)
    scale = min(8, 384 // max(cell))
    assert sheet_sizes(folder, ["box_sheet.png"]) == [((cell[0] + 4) * scale,
                                                       (cell[1] + 4) * scale)]


def test_a_sheet_past_its_bounds_is_written_in_pages_that_later_runs_own(tmp_path, monkeypatch,
                                                                          capsys):
    # Bounds small enough that a few frames of a small model fill several pages.
    side, pixels = 256, 256 * 80
    monkeypatch.setattr(images, "SHEET_MAX_SIDE", side, raising=False)
    monkeypatch.setattr(images, "SHEET_MAX_PIXELS", pixels, raising=False)
    box = spinning_box(tmp_path / "box.glb")
    out, folder = tmp_path / "out", tmp_path / "out" / "box"

    def render(frames, *more):
        assert run("render", box, "-o", out, "--animation", "turn", "--frames", frames,
                   "--views", 2, "--size", 24, *more) == 0
        return json.loads((folder / names.MANIFEST).read_text())

    manifest = render(12)
    pages = manifest[PAGES]
    assert pages[:2] == [manifest["contact_sheet"], "box_sheet_2.png"]
    assert {p.name for p in folder.glob("box_sheet*.png")} == set(pages)
    assert list(manifest).index(PAGES) == list(manifest).index("contact_sheet") + 1
    layouts, _ = images.sheet_pages(manifest["sprites"], images.sheet_rows(manifest["sprites"]))
    assert sheet_sizes(folder, pages) == [(layout.width, layout.height) for layout in layouts]
    for width, height in sheet_sizes(folder, pages):
        assert max(width, height) <= side and width * height <= pixels
    capsys.readouterr()
    # The pages are the output's own: found up to date, then replaced whole.
    render(12)
    assert "1 skipped (up to date)" in capsys.readouterr().err
    manifest = render(1, "-q")
    assert PAGES not in manifest
    assert [p.name for p in folder.glob("box_sheet*.png")] == ["box_sheet.png"]


def test_a_killed_runs_pages_are_tidied_with_the_rest_of_its_output(tmp_path):
    partial = tmp_path / ".box.abcd1234.partial"
    for name in ("box_0.png", "box_sheet.png", "box_sheet_2.png"):
        write(partial / name, b"png")
    [note] = output_folder.recover_leftovers(tmp_path / "box", "box.glb")
    assert note.startswith(f"removed {partial}") and not partial.exists()


@pytest.mark.parametrize("pages", ["box_sheet.png", [["box_sheet.png"]], [2]])
def test_a_manifest_whose_pages_are_no_list_of_names_is_not_the_tools(tmp_path, pages):
    folder = tmp_path / "box"
    write(folder / "box_sheet.png", b"png")
    write(folder / names.MANIFEST, json.dumps(dict(model="box.glb", contact_sheet="box_sheet.png",
                                                    sprites=[], contact_sheet_pages=pages)))
    with pytest.raises(output_folder.NotOwnOutput, match="has no sprites.json"):
        output_folder.earlier_output(folder, "box.glb", None)
