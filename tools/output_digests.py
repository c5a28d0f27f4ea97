"""Digests of everything the module and the tool write, to prove that a change keeps every byte.

    output_digests.py record FILE.json [MODEL ...]   # before the change
    output_digests.py check FILE.json [MODEL ...]    # after it: lists every digest that differs

Covers the module's benchmark scenes (every dither mode, two stabilities, several angles, shaded
and silhouette, 1 to 3 worker threads), the demo scene through the tool (every dither mode) and
each MODEL file rendered by the tool (8 views, every dither mode; sprites, sheets and
manifests). Prints how many views were compared.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import _q5_renderer as q5  # noqa: E402
from bench_render import SCENES, build, lights, yaw  # noqa: E402
from harbane_q5.front import cli  # noqa: E402
from harbane_q5.front.preview import DATA_FOLDER, PAGE  # noqa: E402

DITHERS = [q5.DITHER_NONE, q5.DITHER_FLOYD_STEINBERG, q5.DITHER_BAYER, q5.DITHER_BLUE_NOISE]
STABILITIES = [0.0, 6.0]
ANGLES = [0, 30, 45, 90, 200]
THREADS = [1, 2, 3]
# The large scene takes seconds per view: fewer combinations.
LARGE_ANGLES = [30]
LARGE_DITHERS = [q5.DITHER_NONE, q5.DITHER_FLOYD_STEINBERG]


def _digest(*parts: bytes) -> str:
    digest = hashlib.sha256()
    for part in parts:
        digest.update(len(part).to_bytes(8, "little") + part)
    return digest.hexdigest()


def _result_digest(result: dict) -> str:
    header = np.array([result["width"], result["height"], result["x_offset"],
                       result["y_offset"]], np.int64).tobytes()
    return _digest(header, np.ascontiguousarray(result["pixels"]).tobytes())


def module_digests() -> dict[str, str]:
    out: dict[str, str] = {}
    for name, make in SCENES:
        upt, meshes = make()
        large = name == "large"
        for threads in THREADS:
            os.environ["HARBANE_Q5_NUM_THREADS"] = str(threads)
            for dither in LARGE_DITHERS if large else DITHERS:
                for stability in STABILITIES[:1] if large else STABILITIES:
                    context = q5.Context(lights(), dither, stability, upt)
                    build(context, meshes)
                    for angle in LARGE_ANGLES if large else ANGLES:
                        view = yaw(angle)
                        key = f"module/{name}/d{dither}/s{stability:g}/a{angle}/t{threads}"
                        out[key + "/view"] = _result_digest(context.render_view(view))
                        out[key + "/silhouette"] = _result_digest(context.render_silhouette(view))
                    context.end_render()
            print(f"  {name}, {threads} threads", file=sys.stderr)
    os.environ.pop("HARBANE_Q5_NUM_THREADS", None)
    return out


def _folder_digests(prefix: str, folder: Path) -> dict[str, str]:
    """The digests of the sprites, sheets and manifests under `folder`; the preview page is
    left out: it changes with the page's code, and its own tests check what it holds."""
    return {f"{prefix}/{path.relative_to(folder)}": _digest(path.read_bytes())
            for path in sorted(folder.rglob("*")) if path.is_file()
            and path.relative_to(folder).parts[0] not in (PAGE, DATA_FOLDER)}


def tool_digests(models: list[str]) -> dict[str, str]:
    out: dict[str, str] = {}
    with tempfile.TemporaryDirectory() as work:
        demo = Path(work) / "demo"
        cli.main(["demo", "-o", str(demo), "-q"])
        out.update(_folder_digests("demo", demo))
        for dither in ["none", "floyd-steinberg", "bayer", "blue-noise"]:
            target = Path(work) / dither
            code = cli.main(["render", *models, "-o", str(target), "--views", "8", "--size",
                             "96", "--dither", dither, "-q"])
            out[f"models/{dither}/exit"] = str(code)
            out.update(_folder_digests(f"models/{dither}", target))
    return out


def main() -> int:
    command, path, *models = sys.argv[1:]
    found = {**module_digests(), **tool_digests(models)}
    views = sum(key.endswith((".png", "/view", "/silhouette")) and "_sheet" not in key
                for key in found)
    if command == "record":
        Path(path).write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(found)} digests ({views} views) into {path}")
        return 0
    expected = json.loads(Path(path).read_text())
    differ = sorted(k for k in expected.keys() | found.keys() if expected.get(k) != found.get(k))
    for key in differ:
        print(f"differs: {key}")
    print(f"compared {len(found)} digests ({views} views): {len(differ)} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
