"""The Blender extension's tests, run by `make test-blender` in a Python that has PyPI's `bpy`
(Blender as a module), against the extension's zip installed as Blender's "Install from Disk"
installs it: into fresh user folders, its wheels into the extensions' site-packages.

Without bpy (the main suite's Python) they are skipped; Q5_REQUIRE_BLENDER=1, which the make
target sets, turns that into a failure, so that the Blender leg cannot pass by not running."""

import importlib.util
import os
import tempfile
from pathlib import Path

import pytest

REQUIRED = os.environ.get("Q5_REQUIRE_BLENDER") == "1"
HAS_BPY = importlib.util.find_spec("bpy") is not None
if HAS_BPY:
    # Blender reads where its user folders are when bpy is imported.
    os.environ.setdefault("BLENDER_USER_RESOURCES", tempfile.mkdtemp(prefix="q5-blender-"))


def pytest_configure(config: pytest.Config) -> None:
    if REQUIRED and not HAS_BPY:
        raise pytest.UsageError("tests/blender: this Python has no bpy (Q5_REQUIRE_BLENDER=1 "
                                "requires it); run make test-blender")


@pytest.fixture(scope="session")
def extension():
    """The installed extension's Python package (bl_ext.user_default.harbane_q5)."""
    import bpy

    zip_path = os.environ.get("Q5_BLENDER_EXTENSION")
    if not zip_path or not Path(zip_path).is_file():
        pytest.fail("Q5_BLENDER_EXTENSION must name the extension's zip (make test-blender "
                    "builds it)")
    result = bpy.ops.extensions.package_install_files(
        filepath=zip_path, repo="user_default", enable_on_install=True)
    assert result == {"FINISHED"}
    import bl_ext.user_default.harbane_q5 as package

    return package
