"""Engine metadata read back by the readers of engine_readers (written apart from the
writers): Phaser's multi-atlas holds every page under one key, every frame cut from its page
equals its sprite with the anchor on the model's origin, and every format carries each
animation's frame rate and whether it loops."""

from __future__ import annotations

import json

import numpy as np
import pytest
from engine_readers import (
    aseprite_tag_loops,
    read_animation_configs,
    read_aseprite,
    read_gimp_palette,
    read_jasc_palette,
    read_phaser_multiatlas,
    read_sprite_frames,
    read_swatch,
    read_texturepacker,
)
from test_atlas import (
    MADE_UP,
    SLAB_OBJ,
    check_frame,
    group_key,
    loose_sprites,
    read_pages,
    render,
    sprite_set,
)

import _q5_renderer as q5
from harbane_q5.palette import COLOUR_RAMPS, RAMP_LENGTH, REGION_ENTRIES, REMAPPABLE_RAMPS
from harbane_q5.sprites.atlas import pack
from harbane_q5.sprites.export import with_atlas, write_atlas
from harbane_q5.sprites.names import MANIFEST

ALL_FORMATS = ["texturepacker", "aseprite", "godot", "phaser"]


def made_up_atlas(folder, variant, page_size, exports, loop=True):
    """A made-up sprite set's atlas written into `folder`: manifest and (entry, indices) by
    sprite file."""
    manifest, images = sprite_set(np.random.default_rng(7), variant)
    layout = pack([(e["width"], e["height"]) for e in manifest["sprites"]], page_size)
    manifest = with_atlas(manifest, layout, page_size, exports, loop)
    folder.mkdir()
    write_atlas(folder, images, manifest)
    return manifest, {e["file"]: (e, image)
                      for e, image in zip(manifest["sprites"], images, strict=True)}


@pytest.fixture(params=[*MADE_UP, ("run",)], ids=lambda p: "-".join(str(v) for v in p))
def phaser_output(request, tmp_path):
    """An atlas with Phaser's multi-atlas: folder, manifest, (entry, indices) by sprite file."""
    if request.param != ("run",):
        return tmp_path / "atlas", *made_up_atlas(tmp_path / "atlas", *request.param,
                                                  ["phaser"])
    (tmp_path / "slab.obj").write_text(SLAB_OBJ)
    # Small pages: the zoom levels' sprites take several.
    assert render(tmp_path / "slab.obj", "-o", tmp_path / "out", "--upt", "1", "--zoom", "1,2",
                  "--atlas-size", "200", "--export", "phaser") == 0
    folder = tmp_path / "out" / "slab"
    return folder, *loose_sprites(folder)


def test_phaser_multiatlas_loads_every_page_under_one_key(phaser_output):
    folder, manifest, by_file = phaser_output
    pages = read_pages(folder, manifest)
    stem = manifest["model"].rsplit(".", 1)[0]
    assert manifest["atlas"]["files"] == [f"{stem}_multiatlas.json"]
    frames, data = read_phaser_multiatlas(folder, f"{stem}_multiatlas.json")
    assert [t["image"] for t in data["textures"]] == list(pages)
    for texture in data["textures"]:
        assert pages[texture["image"]].shape == (texture["size"]["h"], texture["size"]["w"])
    assert sorted(frames) == sorted(by_file)
    for name, frame in frames.items():
        check_frame(frame, *by_file[name], pages)
    if manifest["atlas"]["page_size"] <= 200:
        assert len(pages) > 1, "the case is meant to span pages"



def check_configs(configs, by_file, fps, loop):
    """Each animation holds frames of one group in manifest order, at the sampled rate."""
    order = list(by_file)
    for animation in configs.values():
        assert len({group_key(by_file[f][0]) for f in animation.frames}) == 1
        assert [order.index(f) for f in animation.frames] == sorted(map(order.index,
                                                                        animation.frames))
        assert (animation.fps, animation.loops) == (fps, loop)


# Made-up sets (variant, page size, their frame rate): a still model's views play at 10 a
# second, the animations' frames were sampled 1/12 s apart.
TIMED = [("views", 64, 10.0), ("animations", 96, 12.0)]


@pytest.mark.parametrize("loop", [True, False], ids=["loop", "no-loop"])
@pytest.mark.parametrize(("variant", "page_size", "fps"), TIMED, ids=[t[0] for t in TIMED])
def test_every_format_carries_the_frame_rate_and_the_loop(tmp_path, variant, page_size, fps,
                                                          loop):
    folder = tmp_path / "atlas"
    manifest, by_file = made_up_atlas(folder, variant, page_size, ALL_FORMATS, loop)
    stems = [p["file"].removesuffix(".png") for p in manifest["atlas"]["pages"]]
    assert len(stems) > 1
    for stem in stems:
        frames, data = read_texturepacker(folder, stem + ".json")
        configs = read_animation_configs(data["meta"])
        # The same frames as PixiJS's `animations`, with their timing.
        assert {k: a.frames for k, a in configs.items()} == data["animations"]
        check_configs(configs, by_file, fps, loop)
        _, tags, _ = read_aseprite(folder, stem + ".aseprite.json")
        assert [aseprite_tag_loops(tag) for tag in tags] == [loop] * len(tags)
    _, data = read_phaser_multiatlas(folder, "ship_multiatlas.json")
    configs = read_animation_configs(data["meta"])
    # One key for all pages: an animation holds all of its group's frames.
    assert sorted(f for a in configs.values() for f in a.frames) == sorted(by_file)
    assert len(configs) == len({group_key(e) for e, _ in by_file.values()})
    check_configs(configs, by_file, fps, loop)
    for animation in read_sprite_frames(folder / "ship_frames.tres")["animations"]:
        assert (animation["loop"], animation["speed"]) == (loop, fps)


def test_the_loop_option_reaches_the_files_and_a_change_exports_again(tmp_path):
    (tmp_path / "slab.obj").write_text(SLAB_OBJ)
    folder = tmp_path / "out" / "slab"
    runs = [((), True, True), (("--loop",), True, False), (("--no-loop",), False, True),
            (("--no-loop",), False, False), ((), True, True)]
    for options, loop, renders in runs:
        before = (folder / MANIFEST).stat().st_mtime_ns if folder.exists() else None
        assert render(tmp_path / "slab.obj", "-o", tmp_path / "out", "--upt", "2", "--views",
                      "2", "--export", ",".join(ALL_FORMATS), *options) == 0
        assert ((folder / MANIFEST).stat().st_mtime_ns != before) == renders, options
        (page,) = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))["atlas"]["pages"]
        stem = page["file"].removesuffix(".png")
        _, data = read_texturepacker(folder, stem + ".json")
        _, multi = read_phaser_multiatlas(folder, "slab_multiatlas.json")
        _, tags, _ = read_aseprite(folder, stem + ".aseprite.json")
        (godot,) = {a["loop"] for a in read_sprite_frames(folder / "slab_frames.tres")
                    ["animations"]}
        assert {a.loops for meta in (data["meta"], multi["meta"])
                for a in read_animation_configs(meta).values()} == {loop}
        assert {aseprite_tag_loops(tag) for tag in tags} == {godot} == {loop}


@pytest.fixture(scope="module")
def palette_output(tmp_path_factory):
    """A run's folder with the palette files."""
    root = tmp_path_factory.mktemp("palette")
    (root / "slab.obj").write_text(SLAB_OBJ)
    assert render(root / "slab.obj", "-o", root / "out", "--upt", "2", "--views", "1",
                  "--export", "palette") == 0
    return root / "out" / "slab"


@pytest.mark.parametrize("reader, name", [
    (read_swatch, "slab_palette.png"),
    (read_gimp_palette, "slab_palette.gpl"),
    (read_jasc_palette, "slab_palette.pal"),
])
def test_palette_files_hold_the_modules_palette_in_order(palette_output, reader, name):
    assert reader(palette_output / name) == [tuple(c) for c in q5.palette_rgb()]
    assert name in json.loads((palette_output / MANIFEST).read_text())["atlas"]["files"]


def test_palette_regions_are_those_the_tool_draws_and_recolours_with(palette_output):
    data = json.loads((palette_output / "slab_palette_regions.json").read_text())
    assert data["transparent"] == 0 and data["ramp_length"] == RAMP_LENGTH
    regions = {r["region"]: r for r in data["regions"]}
    assert len(regions) == len(data["regions"])

    def entries(region):
        return [i for first, last in regions[region]["entries"] for i in range(first, last + 1)]

    for region, expected in REGION_ENTRIES.items():
        assert entries(region) == sorted(expected) and not regions[region]["remappable"]
    for region, start in REMAPPABLE_RAMPS.items():
        assert entries(region) == list(range(start, start + RAMP_LENGTH))
        assert regions[region]["remappable"]
    assert set(regions) == set(REGION_ENTRIES) | set(REMAPPABLE_RAMPS)
    # Every ramp a recolour may choose has its full run of shades inside the palette, and
    # the remappable regions' own ramps are among them.
    ramps = [first for first, last in data["ramps"] if last - first + 1 == RAMP_LENGTH]
    assert ramps == list(COLOUR_RAMPS) and max(ramps) + RAMP_LENGTH <= 256
    assert set(REMAPPABLE_RAMPS.values()) <= set(ramps)
