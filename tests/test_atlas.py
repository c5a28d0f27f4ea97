"""Atlas packing and the engine metadata written beside the pages, read back by the readers of
engine_readers (written apart from the writers): every frame cut from its page equals its
sprite, the engines' anchor lands on the model's origin, and tags or animations hold every
frame once."""

from __future__ import annotations

import dataclasses
import itertools
import json
import math

import numpy as np
import pytest
from engine_readers import (
    ReadFrame,
    cut,
    godot_frame,
    page_indices,
    read_aseprite,
    read_sprite_frames,
    read_texturepacker,
)

import _q5_renderer as q5
from harbane_q5 import InProcess, Job, Reporter, SpriteSettings, render_batch
from harbane_q5.errors import ModelError
from harbane_q5.front import cli
from harbane_q5.sprites.atlas import pack
from harbane_q5.sprites.export import with_atlas, write_atlas
from harbane_q5.sprites.footprint import Footprint
from harbane_q5.sprites.names import MANIFEST

PALETTE = np.asarray(q5.palette_rgb(), np.uint8).tobytes()


def overlapping_pair(sizes, placements, gap):
    """Two rectangles of one page that overlap once each is widened by the gap, or None."""
    for a, b in itertools.combinations(range(len(sizes)), 2):
        pa, pb = placements[a], placements[b]
        if pa.page != pb.page:
            continue
        (wa, ha), (wb, hb) = sizes[a], sizes[b]
        if (pa.x < pb.x + wb + gap and pb.x < pa.x + wa + gap
                and pa.y < pb.y + hb + gap and pb.y < pa.y + ha + gap):
            return a, b
    return None


PACKING_CASES = {
    "alike": [(30, 40)] * 100,
    "varied": [tuple(int(v) for v in s)
               for s in np.random.default_rng(3).integers(1, 120, size=(300, 2))],
    "tall and flat": [(5, 128), (128, 5), (64, 64), (1, 1)] * 8,
    "exactly a page": [(128, 128), (128, 1), (1, 128)],
}


class TestPacking:
    @pytest.mark.parametrize("gap", [0, 1, 3])
    @pytest.mark.parametrize("case", PACKING_CASES)
    def test_every_sprite_lies_on_a_page_apart_from_the_others(self, case, gap):
        sizes = PACKING_CASES[case]
        layout = pack(sizes, page_size=128, gap=gap)
        assert len(layout.placements) == len(sizes)
        assert overlapping_pair(sizes, layout.placements, gap) is None
        for page, (width, height) in enumerate(layout.page_sizes):
            on_page = [(p, s) for p, s in zip(layout.placements, sizes, strict=True)
                       if p.page == page]
            assert on_page, "no page is empty"
            # Each page is cropped to its sprites and no larger than the limit.
            assert width == max(p.x + w for p, (w, h) in on_page) <= 128
            assert height == max(p.y + h for p, (w, h) in on_page) <= 128
            assert min(p.x for p, _ in on_page) == 0 and min(p.y for p, _ in on_page) == 0

    def test_alike_sprites_fill_pages_row_by_row(self):
        # 31 x 41 px with the gap: 4 to a row of 129 and 3 rows a page, 12 a page.
        layout = pack([(30, 40)] * 100, page_size=128, gap=1)
        assert len(layout.page_sizes) == math.ceil(100 / 12)
        assert layout.page_sizes[0] == (4 * 31 - 1, 3 * 41 - 1)

    def test_shorter_sprites_fill_the_room_beside_taller_ones(self):
        # One tall sprite leaves a column beside it that the small ones fill before any
        # new page is opened.
        layout = pack([(100, 128)] + [(20, 20)] * 5, page_size=128, gap=1)
        assert len(layout.page_sizes) == 1
        assert all(p.x >= 101 for p in layout.placements[1:])

    @pytest.mark.parametrize("size", [(129, 1), (1, 129), (0, 5), (5, 0)])
    def test_a_sprite_that_fits_no_page_is_the_models_error(self, size):
        with pytest.raises(ModelError, match=rf"sprite 1 is {size[0]}x{size[1]} px.*atlas"):
            pack([(10, 10), size], page_size=128)


def group_key(entry):
    """What an engine animation is made of: frames of one animation, view, zoom and tile."""
    return tuple(json.dumps(entry.get(k)) for k in ("animation", "view", "zoom", "tile"))


def sprite_set(rng, variant):
    """A manifest and its images as the renderer makes them (cropped, index 0 around), the
    entries in the order the variant gives: views; animations listed frame by frame (so each
    animation's views interleave); zoom levels and tiles."""
    entries = []
    if variant == "views":
        keys = [dict(view=v) for v in range(8)]
    elif variant == "animations":
        keys = [dict(animation=a, frame=f, time=f / 12, view=v)
                for a, frames in (("walk", 5), ("idle \"slow\"", 2))
                for f in range(frames) for v in range(4)]
    else:
        keys = [dict(view=v, zoom=z, tile=[i, j])
                for v in range(2) for z in (1, 2) for i in range(2) for j in range(2)]
    images = []
    for number, key in enumerate(keys):
        scale = key.get("zoom", 1)
        width, height = (int(v * scale) for v in rng.integers(3, 40, size=2))
        image = rng.integers(0, 256, size=(height, width), dtype=np.uint8)
        image[rng.random(image.shape) < 0.3] = 0
        images.append(image)
        entries.append(dict(file=f"ship_{number:02d}.png", **key, width=width, height=height,
                            x_offset=int(rng.integers(-60, 10)),
                            y_offset=int(rng.integers(-60, 10))))
    return dict(model="ship.obj", sprites=entries), images


EXPORTS = ["texturepacker", "aseprite", "godot"]


# A slab two tiles long at --upt 1, on the footprint's cut x = 0, and a post off its side.
SLAB_OBJ = """\
v -1 0 -0.4
v 1 0 -0.4
v 1 0 0.4
v -1 0 0.4
v -1 0.5 -0.4
v 1 0.5 -0.4
v 1 0.5 0.4
v -1 0.5 0.4
v 0.2 0 0.5
v 0.4 0 0.5
v 0.3 1.2 0.6
f 1 2 3
f 1 3 4
f 5 8 7
f 5 7 6
f 1 5 6
f 1 6 2
f 2 6 7
f 2 7 3
f 3 7 8
f 3 8 4
f 4 8 5
f 4 5 1
f 9 11 10
f 10 11 9
"""


@pytest.fixture
def slab(tmp_path):
    path = tmp_path / "models" / "slab.obj"
    path.parent.mkdir()
    path.write_text(SLAB_OBJ)
    return path


@pytest.fixture(scope="module")
def run_output(tmp_path_factory):
    """The output folder of a run with every metadata format and the given options, each
    run once for the module."""
    folders = {}

    def output(options):
        if options not in folders:
            root = tmp_path_factory.mktemp("run")
            (root / "slab.obj").write_text(SLAB_OBJ)
            assert render(root / "slab.obj", "-o", root / "out", "--upt", "1", "--export",
                          ",".join(EXPORTS), *options) == 0
            folders[options] = root / "out" / "slab"
        return folders[options]

    return output


def render(*args):
    return cli.main(["render", *(str(a) for a in args)])


def loose_sprites(folder):
    """What a run wrote: the manifest and each sprite's entry and indices by file, read from
    the loose PNGs."""
    manifest = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))
    by_file = {e["file"]: (e, page_indices(folder, e["file"], PALETTE))
               for e in manifest["sprites"]}
    return manifest, by_file


# Sprite sets made up here (variant, page size), and runs of the command (options).
MADE_UP = [("views", 2048), ("views", 64), ("animations", 96), ("tiles and zoom", 80)]
RUNS = [("--zoom", "1,2", "--atlas-size", "200"), ("--footprint", "2x1", "--zoom", "1,3")]


@pytest.fixture(params=MADE_UP + RUNS, ids=lambda p: "-".join(str(v) for v in p))
def atlas_output(request, tmp_path, run_output):
    """An atlas written with every metadata format: folder, manifest, (entry, indices) by
    sprite file, and the frame rate."""
    if request.param in RUNS:
        folder = run_output(request.param)
        return folder, *loose_sprites(folder), None
    variant, page_size = request.param
    manifest, images = sprite_set(np.random.default_rng(7), variant)
    layout = pack([(e["width"], e["height"]) for e in manifest["sprites"]], page_size)
    manifest = with_atlas(manifest, layout, page_size, EXPORTS)
    fps = 12.0 if variant == "animations" else None  # its frames' times are 1/12 s apart
    folder = tmp_path / "atlas"
    folder.mkdir()
    write_atlas(folder, images, manifest)
    by_file = {e["file"]: (e, image) for e, image in zip(manifest["sprites"], images, strict=True)}
    return folder, manifest, by_file, fps


def read_pages(folder, manifest):
    return {p["file"]: page_indices(folder, p["file"], PALETTE)
            for p in manifest["atlas"]["pages"]}


def by_place(manifest):
    """The manifest's entries by the rectangle its atlas records, to identify frames that
    formats name by number."""
    return {(e["atlas"]["page"], e["atlas"]["x"], e["atlas"]["y"]): e for e in manifest["sprites"]}


def check_frame(frame: ReadFrame, entry, image, pages):
    """The frame shows the sprite's exact indices and its anchor is the model's origin."""
    assert (frame.w, frame.h) == (entry["width"], entry["height"])
    np.testing.assert_array_equal(cut(pages, frame), image)
    assert frame.origin == pytest.approx((-entry["x_offset"], -entry["y_offset"]),
                                         abs=1e-9)


class TestExports:
    def test_manifest_rectangles_cut_the_sprites_from_full_palette_pages(self, atlas_output):
        folder, manifest, by_file, _ = atlas_output
        pages = read_pages(folder, manifest)
        for entry, image in by_file.values():
            rect = entry["atlas"]
            frame = ReadFrame(rect["page"], rect["x"], rect["y"], rect["w"], rect["h"],
                              (-entry["x_offset"], -entry["y_offset"]))
            check_frame(frame, entry, image, pages)
        for page in manifest["atlas"]["pages"]:
            assert pages[page["file"]].shape == (page["h"], page["w"])
            assert max(page["w"], page["h"]) <= manifest["atlas"]["page_size"]
        written = {p.name for p in folder.iterdir()} - {MANIFEST, manifest.get("contact_sheet")}
        assert written - set(by_file) == {p["file"] for p in manifest["atlas"]["pages"]} | set(
            manifest["atlas"]["files"])

    def test_texturepacker_frames_are_the_sprites_with_their_origin(self, atlas_output):
        folder, manifest, by_file, _ = atlas_output
        pages = read_pages(folder, manifest)
        # TexturePacker's data file is named like its image.
        files = sorted(name.removesuffix(".png") + ".json" for name in pages)
        seen = []
        for name in files:
            frames, data = read_texturepacker(folder, name)
            meta = data["meta"]
            assert pages[meta["image"]].shape == (meta["size"]["h"], meta["size"]["w"])
            # PixiJS loads the other pages of a multipack from related_multi_packs.
            assert sorted(meta.get("related_multi_packs", [])) == [f for f in files if f != name]
            for frame_name, frame in frames.items():
                check_frame(frame, *by_file[frame_name], pages)
            seen += frames
            # PixiJS's animations: each names frames of this page, every frame once.
            listed = [f for names in data["animations"].values() for f in names]
            assert sorted(listed) == sorted(frames)
            for names in data["animations"].values():
                assert len({group_key(by_file[f][0]) for f in names}) == 1
        assert sorted(seen) == sorted(by_file)

    def test_aseprite_tags_hold_every_frame_once_in_its_group(self, atlas_output):
        folder, manifest, by_file, fps = atlas_output
        pages = read_pages(folder, manifest)
        places = by_place(manifest)
        files = sorted(folder / (name.removesuffix(".png") + ".aseprite.json") for name in pages)
        seen = []
        groups_per_file = []
        for path in files:
            frames, tags, _ = read_aseprite(folder, path.name)
            covered = sorted(n for tag in tags for n in range(tag["from"], tag["to"] + 1))
            assert covered == list(range(len(frames)))
            entries = [places[(f.page, f.x, f.y)] for f in frames]
            for frame, entry in zip(frames, entries, strict=True):
                check_frame(frame, entry, by_file[entry["file"]][1], pages)
                assert frame.duration_ms == (100 if fps is None else round(1000 / fps))
            keys = [{group_key(e) for e in entries[tag["from"]:tag["to"] + 1]} for tag in tags]
            assert all(len(k) == 1 for k in keys)
            groups = [k.pop() for k in keys]
            assert len(groups) == len(set(groups)), "a group is in one tag of its page"
            groups_per_file.append(groups)
            # Frames keep the manifest's order within their group.
            for tag in tags:
                order = [list(by_file).index(e["file"]) for e in entries[tag["from"]:tag["to"] + 1]]
                assert order == sorted(order)
            seen += [e["file"] for e in entries]
        assert sorted(seen) == sorted(by_file)

    def test_godot_sprite_frames_stand_the_sprites_on_the_node(self, atlas_output):
        folder, manifest, by_file, fps = atlas_output
        pages = read_pages(folder, manifest)
        places = by_place(manifest)
        (path,) = folder.glob("*.tres")
        resource = read_sprite_frames(path)
        names = [a["name"].text for a in resource["animations"]]
        assert len(set(names)) == len(names)
        seen = []
        sizes = set()
        for animation in resource["animations"]:
            assert animation["loop"] is True
            assert animation["speed"] == (10.0 if fps is None else fps)
            entries = []
            for frame in animation["frames"]:
                assert frame["duration"] == 1.0
                texture = frame["texture"]
                assert texture["filter_clip"] is True
                read = godot_frame(texture)
                assert (folder / read.page).is_file()  # relative to the .tres
                entry = places[(read.page, read.x, read.y)]
                check_frame(read, entry, by_file[entry["file"]][1], pages)
                sizes.add((read.w + texture["margin"].args[2], read.h + texture["margin"].args[3]))
                entries.append(entry)
            assert len({group_key(e) for e in entries}) == 1
            order = [list(by_file).index(e["file"]) for e in entries]
            assert order == sorted(order)
            seen += [e["file"] for e in entries]
        assert sorted(seen) == sorted(by_file)
        # One padded size: an AnimatedSprite2D's rectangle does not jump between frames.
        assert len(sizes) == 1


class TestRuns:
    def test_zoom_levels_scale_sprites_and_offsets(self, run_output):
        manifest, _ = loose_sprites(run_output(RUNS[0]))
        assert manifest["zooms"] == [1, 2]
        by_key = {(e["zoom"], e["view"]): e for e in manifest["sprites"]}
        assert len(by_key) == len(manifest["sprites"]) == 2 * manifest["views"]
        for view in range(manifest["views"]):
            one, two = by_key[1, view], by_key[2, view]
            # Each zoom crops to the pixels whose centres the model covers: the post's thin
            # tip reaches a few pixels further up at one zoom than at the other.
            for key in ("x_offset", "y_offset", "width", "height"):
                assert abs(two[key] - 2 * one[key]) <= 4, (view, key)

    def test_footprint_tiles_come_back_to_front_with_offsets_from_their_tile(self, run_output):
        manifest, by_file = loose_sprites(run_output(RUNS[1]))
        assert manifest["footprint"] == [2, 1]
        groups = {}
        for entry in manifest["sprites"]:
            groups.setdefault((entry["zoom"], entry["view"]), []).append(entry)
        assert len(groups) == 2 * manifest["views"]
        for (zoom, view), entries in groups.items():
            tiles = [tuple(e["tile"]) for e in entries]
            # A 2 x 1 footprint lies 2 x 1 on the ground of views 0 and 2, 1 x 2 between.
            assert sorted(tiles) == ([(0, 0), (1, 0)] if view % 2 == 0 else [(0, 0), (0, 1)])
            assert tiles == sorted(tiles, key=lambda t: t[0] + t[1])
            for entry in entries:
                i, j = entry["tile"]
                # The tile's centre: half a tile step (32 x 16 px at zoom 1) from the origin
                # along the axis the footprint lies along, towards the tile.
                step = np.array([32, 16]) * zoom if view % 2 == 0 else np.array([-32, 16]) * zoom
                sign = (i + j) * 2 - 1
                centre = sign * step // 2
                assert entry["tile_offset"] == [entry["x_offset"] - centre[0],
                                                entry["y_offset"] - centre[1]]
        # The post stands on tile [1, 0] of view 0 only: the other tile shows none of it.
        assert by_file["slab_0_z1_t1_0.png"][0]["height"] > by_file["slab_0_z1_t0_0.png"][0][
            "height"]

    def test_changed_atlas_zoom_or_footprint_renders_again(self, slab, tmp_path, capsys):
        out = tmp_path / "out"
        manifest = out / "slab" / MANIFEST
        runs = [(), (), ("--atlas",), ("--atlas",), ("--atlas", "--atlas-size", "1024"),
                ("--export", "godot"), ("--export", "godot,aseprite"), ("--zoom", "1,2"),
                ("--footprint", "2x1"), ()]
        rendered = []
        for options in runs:
            before = manifest.stat().st_mtime_ns if manifest.exists() else None
            assert render(slab, "-o", out, "--upt", "2", "--views", "2", *options) == 0
            rendered.append(manifest.stat().st_mtime_ns != before)
        assert rendered == [True, False, True, False, True, True, True, True, True, True]
        # The last run, without an atlas, replaced the output that had one, whole.
        assert sorted(p.name for p in (out / "slab").iterdir()) == [
            "slab_0.png", "slab_1.png", "slab_sheet.png", MANIFEST]

    @pytest.mark.parametrize("options, message", [
        (("--footprint", "2x2", "--views", "8"), "--footprint: a footprint needs views a "
                                                 "quarter turn apart"),
        (("--footprint", "2by2"), "argument --footprint: expected WxL"),
        (("--zoom", "1,0"), "argument --zoom: zoom levels are numbers above 0"),
        (("--zoom", "1,,2"), "argument --zoom: zoom levels are numbers above 0"),
        (("--export", "godot,unity"), "argument --export: unknown format 'unity'"),
        (("--atlas-size", "0"), "argument --atlas-size: must be between 1 and 16384"),
    ])
    def test_bad_options_are_one_line_usage_errors(self, slab, tmp_path, capsys, options,
                                                   message):
        try:
            code = render(slab, "-o", tmp_path / "out", *options)
        except SystemExit as stopped:  # argparse's own errors
            code = stopped.code
        assert code == 2
        err = capsys.readouterr().err
        assert len(err.splitlines()) == 1 or err.startswith("usage:")
        assert message in err and not (tmp_path / "out" / "slab").exists()

    def test_a_sprite_larger_than_a_page_fails_its_model_in_one_line(self, slab, tmp_path,
                                                                     capsys):
        assert render(slab, "-o", tmp_path / "out", "--upt", "1", "--atlas-size", "32") == 1
        err = capsys.readouterr().err.splitlines()
        assert len(err) == 1 and "sprite slab_0.png is" in err[0]
        assert "larger than an atlas page of 32 px; raise --atlas-size" in err[0]
        assert not (tmp_path / "out" / "slab").exists()


class Corrupting(InProcess):
    """Renders here and hands back what `corrupt` makes of each result, as a broken or
    hostile worker would."""

    def __init__(self, corrupt):
        super().__init__()
        self.corrupt = corrupt

    def run(self, tasks, on_views):
        for task, outcome in super().run(tasks, on_views):
            self.corrupt(outcome)
            yield task, outcome


def grown(sprites):
    """The first sprite and its placement one pixel taller than an atlas page."""
    first = sprites.placements[0]
    sprites.placements[0] = dataclasses.replace(first, height=ATLAS_PAGE + 1)
    sprites.images[0] = np.zeros((ATLAS_PAGE + 1, first.width), np.uint8)


ATLAS_PAGE = 200
# What a worker could change of a result with an atlas, zoom levels and tiles, and what the
# client says of it. The client packs the atlas itself: a worker's result holds none.
HOSTILE_ATLAS_RESULTS = {
    "an atlas of its own": (lambda s: setattr(s, "atlas", dict(pages=[dict(file="/x.png")])),
                            "the result has the unexpected field 'atlas'"),
    "a missing sprite": (lambda s: (s.placements.pop(), s.images.pop()),
                         "placements has a length of 7, not 8"),
    # Rendering refuses such a sprite: the client must refuse the result, not fail on it.
    "a sprite larger than a page": (grown, "sprite slab_0_z1_t0_0.png is"),
}


@pytest.mark.parametrize("corrupt, problem", HOSTILE_ATLAS_RESULTS.values(),
                         ids=HOSTILE_ATLAS_RESULTS)
def test_a_worker_result_with_another_atlas_is_refused(slab, tmp_path, corrupt, problem):
    settings = SpriteSettings(views=2, upt=1.0, zooms=(1, 2), footprint=Footprint(2, 1),
                              atlas=True, atlas_size=ATLAS_PAGE, exports=tuple(EXPORTS))
    failed = []

    class Failures(Reporter):
        def failed(self, index, message):
            failed.append(message)

    result = render_batch([Job.of_file(slab, settings)], tmp_path / "out", Corrupting(corrupt),
                          reporter=Failures())
    assert result.failed == 1
    assert failed[0].startswith(f"{slab}: the worker's result is not valid: {problem}")
    assert not (tmp_path / "out" / "slab").exists()


@pytest.mark.parametrize(("options", "milliseconds"), [
    (["--frames", "4"], {"open": 500, "grow": 250}),  # 2 s and 1 s in 4 frames each
    (["--fps", "24"], {"open": 42, "grow": 42}),
])
def test_animations_play_at_the_rate_they_were_sampled_at(tmp_path, options, milliseconds):
    from test_frames import animated

    door = animated(tmp_path / "door.glb")
    assert render(door, "-o", tmp_path / "out", "--upt", "1", "--views", "2", "--animation",
                  "all", *options, "--export", "aseprite,godot") == 0
    folder = tmp_path / "out" / "door"
    manifest = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))
    places = by_place(manifest)
    for page in manifest["atlas"]["pages"]:
        frames, _, _ = read_aseprite(folder, page["file"].removesuffix(".png") + ".aseprite.json")
        for frame in frames:
            animation = places[(frame.page, frame.x, frame.y)]["animation"]
            assert frame.duration_ms == milliseconds[animation]
    (path,) = folder.glob("*.tres")
    for animation in read_sprite_frames(path)["animations"]:
        name = animation["name"].text
        rate = 24.0 if "--fps" in options else 1000 / milliseconds[name.split("_")[0]]
        assert animation["speed"] == rate, name
