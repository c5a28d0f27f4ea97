"""Atlas packing: time and density (sprite area over page area) of the packer for
10,000 sprites of realistic sizes, on pages of at most 2048 px.

- Animated models: one model, 8 views at zoom levels 1, 2 and 4 of 417 frames whose sprites
  vary 15 % either way about a size of 30, 100 or 250 px at zoom 1 (10,000 sprites in one set,
  packed as the tool packs one model).
- Many models: 417 models of 8 views at zoom levels 1, 2 and 4, each about 20..300 px at zoom
  1 (aspect 1:2 to 2:1), packed one model at a time, and also all 10,000 sprites as one set.

    make bench-atlas   (or: PYTHONPATH=python .venv/bin/python bench/bench_atlas.py)
"""

from __future__ import annotations

import time

import numpy as np

from harbane_q5.sprites.atlas import DEFAULT_PAGE_SIZE, AtlasLayout, density, pack, page_pixels

VIEWS = 8
ZOOMS = (1, 2, 4)
SPRITES = 10_000
FRAMES = -(-SPRITES // (VIEWS * len(ZOOMS)))
VARIATION = 0.15
SEED = 20

Sizes = list[tuple[int, int]]


def sprite_sizes(rng: np.random.Generator, width: float, height: float, frames: int) -> Sizes:
    """`frames` frames of every view at every zoom, each varying about width x height."""
    sizes = []
    for _ in range(frames):
        for zoom in ZOOMS:
            for _ in range(VIEWS):
                w = width * zoom * rng.uniform(1 - VARIATION, 1 + VARIATION)
                h = height * zoom * rng.uniform(1 - VARIATION, 1 + VARIATION)
                sizes.append((int(np.clip(round(w), 1, DEFAULT_PAGE_SIZE)),
                              int(np.clip(round(h), 1, DEFAULT_PAGE_SIZE))))
    return sizes


def timed_pack(sizes: Sizes) -> tuple[float, AtlasLayout]:
    start = time.perf_counter()
    layout = pack(sizes)
    return time.perf_counter() - start, layout


def report(label: str, sizes: Sizes) -> None:
    elapsed, layout = timed_pack(sizes)
    print(f"{label}: {len(sizes)} sprites in {elapsed:.2f} s, density "
          f"{density(sizes, layout):.3f}, {len(layout.page_sizes)} pages")


def main() -> None:
    rng = np.random.default_rng(SEED)
    for base in (30, 100, 250):
        report(f"one animated model of about {base} px",
               sprite_sizes(rng, base, base * 1.3, FRAMES)[:SPRITES])

    models = []
    for _ in range(FRAMES):
        width = rng.uniform(20, 300)
        models.append(sprite_sizes(rng, width, width * rng.uniform(0.5, 2.0), 1))
    every = [size for sizes in models for size in sizes][:SPRITES]
    report("417 models as one set", every)

    used = total = 0
    counts = []
    start = time.perf_counter()
    for sizes in models:
        layout = pack(sizes)
        used += sum(w * h for w, h in sizes)
        total += sum(w * h for w, h in layout.page_sizes)
        counts.append(len(layout.page_sizes))
    print(f"417 models one at a time: {time.perf_counter() - start:.2f} s, density "
          f"{used / total:.3f}, pages per model {min(counts)}..{max(counts)} "
          f"(mean {np.mean(counts):.2f})")

    small = sprite_sizes(rng, 100, 130, FRAMES)[:SPRITES]
    layout = pack(small)
    images = [np.ones((h, w), np.uint8) for w, h in small]
    start = time.perf_counter()
    for _ in page_pixels(images, layout):
        pass
    print(f"composing the {len(layout.page_sizes)} pages of the 100 px model: "
          f"{time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
