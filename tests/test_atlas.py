"""Atlas packing and the engine metadata written beside the pages, read back by the readers of
engine_readers (written apart from the writers): every frame cut from its page equals its
sprite, the engines' anchor lands on the model's origin, and tags or animations hold every
frame once."""

from __future__ import annotations

import itertools
import json
import math
from pathlib import Path

import numpy as np
import pytest

import _q5_renderer as q5
from engine_readers import (ReadFrame, cut, godot_frame, page_indices, read_aseprite,
                            read_sprite_frames, read_texturepacker)
from harbane_q5.atlas import pack
from harbane_q5.errors import ModelError
from harbane_q5.export import with_atlas, write_atlas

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
            on_page = [(p, s) for p, s in zip(layout.placements, sizes) if p.page == page]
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


@pytest.fixture(params=[("views", 2048), ("views", 64), ("animations", 96),
                        ("tiles and zoom", 80)], ids=lambda p: f"{p[0]}-{p[1]}px")
def atlas_output(request, tmp_path):
    """An atlas written with every metadata format: folder, manifest, images by file."""
    variant, page_size = request.param
    manifest, images = sprite_set(np.random.default_rng(7), variant)
    layout = pack([(e["width"], e["height"]) for e in manifest["sprites"]], page_size)
    manifest = with_atlas(manifest, layout, page_size, EXPORTS)
    fps = 12.0 if variant == "animations" else None
    write_atlas(tmp_path, images, manifest, fps)
    by_file = {e["file"]: (e, image) for e, image in zip(manifest["sprites"], images)}
    return tmp_path, manifest, by_file, fps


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
        written = {p.name for p in folder.iterdir()}
        assert written == {p["file"] for p in manifest["atlas"]["pages"]} | set(
            manifest["atlas"]["files"])

    def test_texturepacker_frames_are_the_sprites_with_their_origin(self, atlas_output):
        folder, manifest, by_file, _ = atlas_output
        pages = read_pages(folder, manifest)
        files = sorted(p.name for p in folder.glob("*.json") if ".aseprite." not in p.name)
        assert len(files) == len(pages)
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
        files = sorted(folder.glob("*.aseprite.json"))
        assert len(files) == len(pages)
        seen = []
        groups_per_file = []
        for path in files:
            frames, tags, _ = read_aseprite(folder, path.name)
            covered = sorted(n for tag in tags for n in range(tag["from"], tag["to"] + 1))
            assert covered == list(range(len(frames)))
            entries = [places[(f.page, f.x, f.y)] for f in frames]
            for frame, entry in zip(frames, entries):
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
