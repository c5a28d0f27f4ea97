"""Blender's files (.blend, and .fbx through Blender's own importer) converted to GLB by
Blender, run in a child process and bounded in time: PyPI's `bpy` in this Python, else the
`blender` binary named by HARBANE_Q5_BLENDER (the command's --blender) or found on PATH. The
GLB, animations included and y up as Blender's exporter writes it, becomes the model's bytes,
so that the model loads as a GLB wherever it is rendered; its digest also covers the source
file's bytes and the version of Blender that converted it."""

from __future__ import annotations

import functools
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from ..errors import ModelError, UsageError
from ..files import ModelFiles, read_bounded

BLENDER_VARIABLE = "HARBANE_Q5_BLENDER"
# The binary's options before the script: no window, no user settings, no scripts of files.
BACKGROUND = ["-b", "--factory-startup", "--disable-autoexec", "--python-exit-code", "1",
              "--python-expr"]
# Far beyond what converting a real asset takes (well under a second for small files).
CONVERSION_SECONDS = 600
INSTALL = ("pip install 'harbane-q5-renderer[blender]' (Python 3.13), or put blender on "
           "PATH, or give --blender PATH")

# Run by Blender's Python with the source, the GLB to write and the report file after "--"
# (both `python -c` and `blender --python-expr` leave what follows "--" in sys.argv).
# Every failure is reported as one line. Scripts a .blend file holds are never run.
CONVERSION = """
import json, sys
importer, source, target, report = sys.argv[sys.argv.index("--") + 1:]
try:
    import bpy
    if importer == "fbx":
        bpy.ops.wm.read_factory_settings(use_empty=True)
        # Blender 5.0's FBX importer sets a Cycles light setting that its Cycles no longer
        # has, and fails on every file with a light: the setting is given back, unused.
        probe = bpy.data.lights.new("probe", "POINT")
        if not hasattr(probe.cycles, "cast_shadow"):
            type(probe.cycles).cast_shadow = bpy.props.BoolProperty()
        bpy.data.lights.remove(probe)
        bpy.ops.import_scene.fbx(filepath=source)
    else:
        bpy.ops.wm.open_mainfile(filepath=source, load_ui=False, use_scripts=False)
    bpy.ops.export_scene.gltf(filepath=target, export_format="GLB")
    result = dict(version=bpy.app.version_string)
except BaseException as error:
    lines = [line.strip() for line in str(error).splitlines()
             if line.strip() and not line.startswith("Location:")]
    # An importer's traceback says what went wrong on its last line.
    shown = lines[-1] if lines and "Traceback" in lines[0] else (lines or [""])[0]
    result = dict(error=shown or type(error).__name__)
with open(report, "w") as file:
    json.dump(result, file)
"""


@dataclass(frozen=True)
class ConvertedFiles(ModelFiles):
    """A model file that Blender converted: `data` is the GLB it wrote."""

    source_digest: str = ""  # of the source file's bytes
    converter: str = ""  # "Blender 5.3.1"

    @functools.cached_property
    def digest(self) -> str:
        glb = ModelFiles(self.path, self.data, self.references).digest
        parts = (glb, self.source_digest, self.converter)
        return hashlib.sha256("\0".join(parts).encode()).hexdigest()


def converter_of(files: ModelFiles) -> str | None:
    """The Blender that converted the model's files ("Blender 5.3.1"), None when none did."""
    return files.converter if isinstance(files, ConvertedFiles) else None


def blender_command() -> list[str] | None:
    """How Blender's Python is started to run a script given next, or None without one."""
    binary = os.environ.get(BLENDER_VARIABLE)
    if not binary and importlib.util.find_spec("bpy") is not None:
        return [sys.executable, "-c"]
    binary = binary or shutil.which("blender")
    return [binary, *BACKGROUND] if binary else None


def use_blender(path: str) -> None:
    """Makes the Blender binary at `path` the one that converts (the command's --blender),
    in this process and those it starts. Raises UsageError when it cannot run."""
    if not Path(path).is_file():
        raise UsageError(f"--blender {path}: no such file")
    if not os.access(path, os.X_OK):
        raise UsageError(f"--blender {path}: is not executable")
    os.environ[BLENDER_VARIABLE] = os.path.abspath(path)


def converted_files(importer: str, read_glb: Callable[[Path, bytes], ModelFiles]
                    ) -> Callable[[Path, bytes], ModelFiles]:
    """A reader's first step for the files Blender imports with `importer` ("fbx" or
    "blend"): the source's bytes converted, then read as a GLB by `read_glb`."""
    def read(path: Path, data: bytes) -> ModelFiles:
        glb, version = convert(path, importer)
        files = read_glb(path, glb)
        return ConvertedFiles(files.path, files.data, files.references, files.parsed,
                              files.notes, hashlib.sha256(data).hexdigest(),
                              f"Blender {version}")

    return read


def convert(path: Path, importer: str) -> tuple[bytes, str]:
    """The GLB that Blender exports of the file at `path`, and Blender's version."""
    command = blender_command()
    if command is None:
        raise ModelError(f"{path}: reading {path.suffix} files needs Blender: {INSTALL}")
    with tempfile.TemporaryDirectory(prefix="q5-blender-") as work:
        target, report = Path(work, "model.glb"), Path(work, "report.json")
        # User folders of its own: Blender's start tidies the user's extensions, which could
        # be the ones this process runs in.
        environment = dict(os.environ, BLENDER_USER_RESOURCES=str(Path(work, "user")))
        try:
            run = subprocess.run(
                [*command, CONVERSION, "--", importer, os.path.abspath(path), str(target),
                 str(report)], stdin=subprocess.DEVNULL, capture_output=True,
                env=environment, timeout=CONVERSION_SECONDS, check=False)
        except subprocess.TimeoutExpired:
            raise ModelError(f"{path}: Blender did not convert it within "
                             f"{CONVERSION_SECONDS} s") from None
        except OSError as error:
            raise ModelError(f"{path}: cannot run Blender ({command[0]}): "
                             f"{error.strerror or error}") from None
        result = _report(report)
        if "version" not in result or not target.is_file():
            said = result.get("error") or _last_line(run.stdout + run.stderr)
            raise ModelError(f"{path}: Blender cannot convert it: {said}")
        try:
            return read_bounded(target, "model", "Blender's GLB export"), result["version"]
        except ModelError as error:
            raise ModelError(f"{path}: {error}") from None


def _report(report: Path) -> dict[str, str]:
    try:
        result = json.loads(report.read_text())
    except (OSError, ValueError):
        return {}
    if not isinstance(result, dict):
        return {}
    return {key: str(value) for key, value in result.items()}


def _last_line(output: bytes) -> str:
    lines = [line for line in output.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "it stopped without a word"
