"""Run atlas density: prints figures, asserts nothing.

Packs the same sprites twice, model by model (`--atlas`) and the whole run together
(`--atlas run`), and prints each one's density (sprite area over page area), pages and the
time the run atlas takes: on the demo (4 views, its four dither modes and the windmill) and
on a batch of 30 real models, the first 30 of Debian's assimp-testmodels (OBJ, glTF 2, PLY,
STL, in natural order of their paths) that render, in 8 views at 96 px. The run atlas is made
from the per-model run's outputs, so both pack exactly the same sprites.

Usage: bench_run_atlas.py [PAGE_SIZE]   (default 2048)
"""

import json
import sys
import tempfile
import time
from pathlib import Path

from harbane_q5 import Reporter, SpriteSettings, render_batch
from harbane_q5.batch.jobs import file_jobs
from harbane_q5.files import natural_key
from harbane_q5.formats.readers import FORMATS
from harbane_q5.front import cli
from harbane_q5.front.atlas_folder import RunModel, update_run_atlas
from harbane_q5.sprites.names import MANIFEST
from harbane_q5.sprites.run_atlas import RunAtlasSettings

ASSIMP_MODELS = Path("/usr/share/assimp/models")
FOLDERS = ("OBJ", "glTF2", "PLY", "STL")
BATCH = 30
VIEWS = 8
SIZE = 96


class Failures(Reporter):
    """The jobs that failed, by index."""

    def __init__(self) -> None:
        self.indices: set[int] = set()

    def failed(self, index: int, message: str) -> None:
        self.indices.add(index)


def manifests(out: Path, folders: list[str]) -> list[dict]:
    return [json.loads((out / folder / MANIFEST).read_text()) for folder in folders]


def compare(title: str, out: Path, folders: list[str], page_size: int) -> None:
    """Prints the per-model atlases' density and pages against the run atlas's."""
    found = manifests(out, folders)
    used = sum(e["width"] * e["height"] for m in found for e in m["sprites"])
    area = sum(p["w"] * p["h"] for m in found for p in m["atlas"]["pages"])
    pages = sum(len(m["atlas"]["pages"]) for m in found)
    sprites = sum(len(m["sprites"]) for m in found)
    models = [RunModel(folder, m["model"], m.get("model_path")) for folder, m in
              zip(folders, found, strict=True)]
    start = time.perf_counter()
    outcome = update_run_atlas(out, models, RunAtlasSettings(page_size))
    seconds = time.perf_counter() - start
    assert outcome.record is not None
    atlas = outcome.record["atlas"]
    print(f"{title}: {len(folders)} models, {sprites} sprites")
    print(f"  per model: density {used / area:.3f}, {pages} pages")
    print(f"  run atlas: density {atlas['density']:.3f}, {len(atlas['pages'])} pages, "
          f"packed and written in {seconds:.2f} s")


def demo(root: Path, page_size: int) -> None:
    out = root / "demo"
    assert cli.main(["demo", "-o", str(out), "-q", "--atlas", "--atlas-size",
                     str(page_size)]) == 0
    folders = sorted((p.name for p in out.iterdir() if (p / MANIFEST).is_file()),
                     key=natural_key)
    compare("demo", out, folders, page_size)


def batch(root: Path, page_size: int) -> None:
    out = root / "batch"
    paths = sorted((path for folder in FOLDERS for path in (ASSIMP_MODELS / folder).rglob("*")
                    if path.suffix.lower() in FORMATS and path.is_file()),
                   key=lambda p: [natural_key(part) for part in p.parts])
    settings = SpriteSettings(views=VIEWS, size=SIZE, atlas=True, atlas_size=page_size)
    jobs = file_jobs(paths, settings)
    failures = Failures()
    render_batch(jobs, out, reporter=failures)
    folders = [job.folder for index, job in enumerate(jobs)
               if index not in failures.indices][:BATCH]
    compare(f"assimp-testmodels, {VIEWS} views at {SIZE} px", out, folders, page_size)


def main() -> None:
    page_size = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    with tempfile.TemporaryDirectory() as folder:
        demo(Path(folder), page_size)
        batch(Path(folder), page_size)


if __name__ == "__main__":
    main()
