"""What importing the package does: every module imports without the package's __init__
having run first (so that none depends on the order in which __init__ imports them), a
command loads only what it needs, and NumPy's BLAS starts one thread unless told otherwise."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from model_files import cube, gltf, write

PACKAGE = Path(__file__).resolve().parents[1] / "python" / "harbane_q5"

# Puts an empty package in place of harbane_q5 (its __init__ never runs), then imports every
# module and prints those that fail.
IMPORT_EACH = """
import importlib, sys, types
package = types.ModuleType("harbane_q5")
package.__path__ = [sys.argv[1]]
sys.modules["harbane_q5"] = package
for name in sys.argv[2:]:
    try:
        importlib.import_module(f"harbane_q5.{name}")
    except ImportError as error:
        print(f"{name}: {error}")
"""


def test_every_module_imports_without_the_package_init() -> None:
    modules = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem not in ("__init__",
                                                                             "__main__"))
    done = subprocess.run([sys.executable, "-c", IMPORT_EACH, str(PACKAGE), *modules],
                          capture_output=True, text=True, check=True)
    assert done.stdout == ""


# Imports the package and runs the command line it is given, if any (its own output
# discarded), then prints every module loaded and exits with the command's status.
RUN_COMMAND = """
import contextlib, io, sys
import harbane_q5
status = 0
if len(sys.argv) > 1:
    from harbane_q5 import cli
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            status = cli.main(sys.argv[1:])
        except SystemExit as end:
            status = end.code
print("\\n".join(sys.modules))
sys.exit(status)
"""

# Dask and what only its clusters use: loaded for --workers and --scheduler alone.
CLUSTER_MODULES = ("dask", "distributed", "cryptography", "harbane_q5.cluster")


@pytest.mark.parametrize("arguments, not_loaded", [
    ([], CLUSTER_MODULES),
    (["--help"], (*CLUSTER_MODULES, "harbane_q5.preview", "http.server")),
    # A glTF file needs no trimesh (OBJ, PLY and STL files do).
    (["render", "{model}", "-o", "{out}", "-q"], (*CLUSTER_MODULES, "trimesh")),
])
def test_a_command_loads_only_what_it_needs(tmp_path, arguments, not_loaded) -> None:
    vertices, quads = cube((0, 0, 0), (1, 1, 1), first=0)
    triangles = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    model = write(tmp_path / "box.gltf", gltf([dict(positions=vertices, indices=triangles)]))
    command = [a.format(model=model, out=tmp_path / "out") for a in arguments]
    done = subprocess.run([sys.executable, "-c", RUN_COMMAND, *command],
                          capture_output=True, text=True, check=True)
    loaded = set(done.stdout.split())
    assert "harbane_q5.render" in loaded
    assert [name for name in not_loaded if name in loaded] == []


BLAS_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")

# Imports the package, then NumPy (whose OpenBLAS starts its threads when loaded), and prints
# the threads the process has.
COUNT_THREADS = """
import os
import harbane_q5
import numpy
print(len(os.listdir("/proc/self/task")))
"""


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="threads counted in /proc")
@pytest.mark.parametrize("variables, threads", [
    ({}, 1),
    ({"OPENBLAS_NUM_THREADS": "2"}, 2),
    ({"OMP_NUM_THREADS": "2"}, 2),  # OpenBLAS follows it when it has no value of its own
])
def test_blas_runs_one_thread_unless_the_user_set_a_count(variables, threads) -> None:
    environment = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    done = subprocess.run([sys.executable, "-c", COUNT_THREADS], env=environment | variables,
                          capture_output=True, text=True, check=True)
    # OpenBLAS starts no more threads than the cores it may use.
    assert int(done.stdout) == min(threads, len(os.sched_getaffinity(0)))
