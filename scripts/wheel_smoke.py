"""Renders one view of the demo scene and either writes it (`write FILE`, with the development
build) or compares it byte for byte with such a file (`check FILE`, with an installed wheel). The
check also makes sure that Embree was loaded from the wheel's own library folder, and that the
preview page's template, the package's typing marker, the module's type stub and the licence
came with the wheel."""

from __future__ import annotations

import argparse
import importlib.metadata
import sys
from pathlib import Path

import numpy as np

import _q5_renderer
import harbane_q5
from harbane_q5 import Renderer, RenderSettings
from harbane_q5.front import preview
from harbane_q5.front.demo import DEMO_UPT, demo_config, demo_model

# Off the axes, so the view turns the model; with the demo's outlines, recolourable crate,
# shadows and error diffusion, most of the pipeline shapes these bytes.
ANGLE = 30.0
DITHER = "floyd-steinberg"
FIELDS = ("width", "height", "x_offset", "y_offset", "pixels")
DISTRIBUTION = "harbane-q5-renderer"


def render_view() -> dict[str, np.ndarray]:
    model = demo_model()
    demo_config().apply(model)
    (sprite,) = Renderer(RenderSettings(DEMO_UPT, DITHER)).render(model, [ANGLE])
    return {name: np.asarray(sprite[name]) for name in FIELDS}


def loaded_embree() -> list[str]:
    """Paths of the Embree libraries mapped into this process."""
    maps = Path("/proc/self/maps").read_text().splitlines()
    return sorted({line.split()[-1] for line in maps if "libembree" in line})


def missing_files() -> list[str]:
    """What the wheel should have installed and did not: py.typed, which tells type checkers
    that the package's annotations hold, the stub that types the module, and the licence."""
    module = Path(_q5_renderer.__file__)
    wanted = [Path(harbane_q5.__file__).with_name("py.typed"),
              module.with_name(f"{module.name.split('.')[0]}.pyi")]
    missing = [f"{path.name} is not installed in {path.parent}" for path in wanted
               if not path.is_file()]
    if importlib.metadata.distribution(DISTRIBUTION).read_text("licenses/LICENSE") is None:
        missing.append("the licence is not in the wheel's metadata (licenses/LICENSE)")
    return missing


def check(reference_path: Path) -> list[str]:
    """What differs from the reference and what is not loaded from the wheel, one line each."""
    problems = []
    libs = Path(_q5_renderer.__file__).parent / "harbane_q5_renderer.libs"
    embree = loaded_embree()
    if not embree or any(Path(path).parent != libs for path in embree):
        problems.append(f"Embree should come from {libs}, loaded: {embree or 'none'}")
    problems += missing_files()
    try:
        template = preview.page_template()
    except OSError as error:
        problems.append(f"the preview page's template is not in the wheel: {error}")
    else:
        if preview.PAGE_MARK not in template["index.html"]:
            problems.append("the preview page's template in the wheel lacks its mark")
    with np.load(reference_path) as reference:
        view = render_view()
        for name in FIELDS:
            want, got = reference[name], view[name]
            if want.shape != got.shape:
                problems.append(f"{name}: shape {got.shape}, the development build's {want.shape}")
            elif not np.array_equal(want, got):
                differing = int(np.count_nonzero(want != got))
                problems.append(f"{name}: {differing} values differ from the development build")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("action", choices=["write", "check"])
    parser.add_argument("file", type=Path, help="the development build's view (.npz)")
    args = parser.parse_args()
    if args.action == "write":
        args.file.parent.mkdir(parents=True, exist_ok=True)
        with args.file.open("wb") as out:
            np.savez(out, **render_view())
        return 0
    problems = check(args.file)
    for problem in problems:
        print(f"wheel smoke test: {problem}", file=sys.stderr)
    if not problems:
        print(f"wheel smoke test: the view matches the development build's, Embree from "
              f"{Path(_q5_renderer.__file__).parent.name}/harbane_q5_renderer.libs")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
