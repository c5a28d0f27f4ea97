"""The digests of what the module and the tool write, recorded with the development build
(`record FILE MODELS`) and compared with those of an installed wheel (`check FILE MODELS`).
They are tools/output_digests.py's (the module's scenes, the demo, and each model rendered as
a still) and those of each animated model's frames through the command line. `check` also
makes sure that everything runs from the installed wheel: the module and the package from
site-packages, no Embree or TBB of the system's mapped into the process, and the
preview page's template, the typing marker, the module's type stub and the licence
installed."""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.resources
import json
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
sys.path.insert(0, str(TOOLS))

import output_digests  # noqa: E402

import _q5_renderer  # noqa: E402
import harbane_q5  # noqa: E402

DISTRIBUTION = "harbane-q5-renderer"
# Libraries the wheel carries inside the module: none may come from the system. (libstdc++
# may: DracoPy, for one, loads it; wheels.sh checks that the module needs no C++ runtime.)
SYSTEM_LIBRARIES = ("libembree", "libtbb")
ANIMATION_OPTIONS = ["--animation", "all", "--frames", "4", "--views", "4", "--size", "96"]


def animation_digests(models: list[str]) -> dict[str, str]:
    """Each glTF model's animations, 4 frames of 4 views, through `harbane-q5 render`."""
    command = Path(sys.executable).with_name("harbane-q5")
    out: dict[str, str] = {}
    with tempfile.TemporaryDirectory() as work:
        for model in models:
            target = Path(work) / Path(model).stem
            done = subprocess.run([str(command), "render", model, "-o", str(target), "-q",
                                   *ANIMATION_OPTIONS], capture_output=True, text=True)
            out[f"animations/{Path(model).name}/exit"] = f"{done.returncode} {done.stderr}"
            out.update(output_digests._folder_digests(f"animations/{Path(model).name}", target))
    return out


def all_digests(models: list[str], animated: list[str]) -> dict[str, str]:
    return {**output_digests.module_digests(), **output_digests.tool_digests(models),
            **animation_digests(animated)}


def mapped_libraries() -> set[str]:
    maps = Path("/proc/self/maps").read_text().splitlines()
    return {line.split()[-1] for line in maps if ".so" in line}


def installation_problems() -> list[str]:
    """What shows that this is not the installed wheel, or that the wheel lacks a part."""
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    problems = [f"{module.__name__} is imported from {module.__file__}, not {site}"
                for module in (_q5_renderer, harbane_q5)
                if not Path(str(module.__file__)).resolve().is_relative_to(site)]
    problems += [f"{path} is loaded: the wheel should carry it inside the module"
                 for path in sorted(mapped_libraries())
                 if Path(path).name.startswith(SYSTEM_LIBRARIES)]
    module = Path(str(_q5_renderer.__file__))
    package = importlib.resources.files("harbane_q5")
    wanted = {"py.typed": package.joinpath("py.typed").is_file(),
              "_q5_renderer.pyi": module.with_name("_q5_renderer.pyi").is_file(),
              "the preview page's template (index.html)":
                  any(Path(str(package)).rglob("index.html"))}
    problems += [f"{name} is not installed" for name, found in wanted.items() if not found]
    if importlib.metadata.distribution(DISTRIBUTION).read_text("licenses/LICENSE") is None:
        problems.append("the licence is not in the wheel's metadata (licenses/LICENSE)")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("action", choices=["record", "check"])
    parser.add_argument("file", type=Path, help="the development build's digests (JSON)")
    parser.add_argument("--models", nargs="+", default=[], help="models rendered as stills")
    parser.add_argument("--animated", nargs="+", default=[],
                        help="glTF models whose animations are rendered")
    args = parser.parse_args()
    found = all_digests(args.models, args.animated)
    if args.action == "record":
        args.file.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(found)} digests into {args.file}")
        return 0
    expected = json.loads(args.file.read_text())
    differ = sorted(k for k in expected.keys() | found.keys() if expected.get(k) != found.get(k))
    problems = [f"differs from the development build: {key}" for key in differ]
    problems += installation_problems()
    for problem in problems:
        print(f"wheel check: {problem}", file=sys.stderr)
    print(f"wheel check: {len(found)} digests compared with the development build's, "
          f"{len(differ)} differ; {_q5_renderer.__file__}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
