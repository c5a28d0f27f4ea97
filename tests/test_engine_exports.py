"""Engine metadata beyond the per-page files, read back by the readers of engine_readers
(written apart from the writers): Phaser's multi-atlas holds every page under one key, and
every frame cut from its page equals its sprite with the anchor on the model's origin."""

from __future__ import annotations

import numpy as np
import pytest
from engine_readers import read_phaser_multiatlas
from test_atlas import MADE_UP, SLAB_OBJ, check_frame, loose_sprites, read_pages, render, sprite_set

from harbane_q5.atlas import pack
from harbane_q5.export import with_atlas, write_atlas


def made_up_atlas(folder, variant, page_size, exports):
    """A made-up sprite set's atlas written into `folder`: manifest and (entry, indices) by
    sprite file."""
    manifest, images = sprite_set(np.random.default_rng(7), variant)
    layout = pack([(e["width"], e["height"]) for e in manifest["sprites"]], page_size)
    manifest = with_atlas(manifest, layout, page_size, exports)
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

