"""Builds the Blender extension's zip, the file Blender's "Install from Disk" takes: the
extension's source (blender/), the licence, the tool's wheels for each Python that Blender
ships and the wheels of the tool's dependencies but NumPy (which Blender brings), all listed
in the manifest, whose version becomes the package's.

Usage: python scripts/blender_extension.py [--wheels DIR] [--python 311,313] [--output DIR]
"""

import argparse
import re
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "blender"
# Blender 4.2 to 5.0 ship Python 3.11, Blender 5.1 and later 3.13.
PYTHONS = ("311", "313")
PLATFORM = "manylinux_2_28_x86_64"
# Blender's own Python carries these.
SHIPPED = {"numpy"}
DEPENDENCY_CACHE = ROOT / "build" / "blender-extension" / "wheels"
# Zip entries get one date, so that the same inputs give the same bytes.
ZIP_DATE = (2024, 1, 1, 0, 0, 0)


def project() -> dict:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def requirement_name(requirement: str) -> str:
    return re.split(r"[\s<>=!~;\[]", requirement, maxsplit=1)[0].lower()


def tool_wheel(folder: Path, version: str, python: str) -> Path:
    found = sorted(folder.glob(f"harbane_q5_renderer-{version}-cp{python}-cp{python}-*.whl"))
    if not found:
        sys.exit(f"blender-extension: no cp{python} wheel of harbane-q5-renderer {version} in "
                 f"{folder} (make wheels builds them)")
    return found[-1]


def dependency_wheels(requirements: list[str], python: str) -> list[Path]:
    """The dependencies' wheels for one Python, downloaded once into the cache."""
    folder = DEPENDENCY_CACHE / f"cp{python}"
    wanted = [r for r in requirements if requirement_name(r) not in SHIPPED]
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary=:all:",
         "--platform", PLATFORM, "--implementation", "cp", "--python-version", python,
         "--abi", f"cp{python}", "--dest", str(folder), *wanted], check=True)
    names = {requirement_name(r).replace("-", "_") for r in wanted}
    return sorted(path for path in folder.glob("*.whl")
                  if path.name.split("-")[0].lower() in names)


def manifest_text(version: str, wheels: list[Path]) -> str:
    """The source manifest with the package's version and the bundled wheels."""
    listed = ",\n".join(f'    "./wheels/{wheel.name}"' for wheel in wheels)
    text = (SOURCE / "blender_manifest.toml").read_text()
    text = re.sub(r'^version = ".*"$', f'version = "{version}"', text, count=1, flags=re.M)
    return re.sub(r"^wheels = \[\]$", f"wheels = [\n{listed},\n]", text, count=1, flags=re.M)


def write_zip(path: Path, files: dict[str, bytes]) -> None:
    partial = path.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(files):
            entry = zipfile.ZipInfo(name, ZIP_DATE)
            entry.compress_type = zipfile.ZIP_STORED if name.endswith(".whl") \
                else zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            archive.writestr(entry, files[name])
    partial.replace(path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheels", type=Path, default=ROOT / "dist",
                        help="where the tool's wheels are (default dist/)")
    parser.add_argument("--python", default=",".join(PYTHONS),
                        help="the Python versions to bundle wheels for (default 311,313)")
    parser.add_argument("--output", type=Path, default=ROOT / "dist")
    args = parser.parse_args()
    meta = project()
    version = meta["version"]
    wheels: list[Path] = []
    for python in args.python.split(","):
        wheels += [tool_wheel(args.wheels, version, python),
                   *dependency_wheels(meta["dependencies"], python)]
    wheels = sorted(set(wheels), key=lambda wheel: wheel.name)
    files = {path.name: path.read_bytes() for path in sorted(SOURCE.glob("*.py"))}
    files["LICENSE"] = (ROOT / "LICENSE").read_bytes()
    files["blender_manifest.toml"] = manifest_text(version, wheels).encode()
    files.update({f"wheels/{wheel.name}": wheel.read_bytes() for wheel in wheels})
    args.output.mkdir(parents=True, exist_ok=True)
    target = args.output / f"harbane_q5-{version}.zip"
    write_zip(target, files)
    print(target)


if __name__ == "__main__":
    main()
