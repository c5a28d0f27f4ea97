"""What importing the package does: every module imports without the package's __init__
having run first (so that none depends on the order in which __init__ imports them), a
command loads only what it needs, and NumPy's BLAS starts one thread unless told otherwise."""

import ast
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


def module_names() -> list[str]:
    """Every module of the package by its dotted name under harbane_q5, wings' __init__ too."""
    names = []
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        if parts and parts != ("__main__",):
            names.append(".".join(parts))
    return names


def test_every_module_imports_without_the_package_init() -> None:
    modules = module_names()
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
    from harbane_q5.front import cli
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            status = cli.main(sys.argv[1:])
        except SystemExit as end:
            status = end.code
print("\\n".join(sys.modules))
sys.exit(status)
"""

# Dask and what only its clusters use: loaded for --workers and --scheduler alone.
CLUSTER_MODULES = ("dask", "distributed", "cryptography", "harbane_q5.batch.cluster")


@pytest.mark.parametrize("arguments, not_loaded", [
    ([], CLUSTER_MODULES),
    (["--help"], (*CLUSTER_MODULES, "harbane_q5.front.preview", "http.server")),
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
    assert "harbane_q5.render.renderer" in loaded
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


# The wings in the order data passes through them: a module may import from its own wing and
# from those before it, never from one after. The root's leaves come first; the package's
# __init__, which gathers the public API, and __main__ stand after every wing.
WINGS = ("", "surface", "formats", "render", "sprites", "batch", "front")


def wing(module: str) -> int:
    first = module.split(".")[0]
    return WINGS.index(first) if first in WINGS[1:] else 0


def imports_of(module: str) -> list[tuple[int, str]]:
    """(line, module imported) for every import of another of the package's modules, those
    inside functions and TYPE_CHECKING blocks too."""
    path = PACKAGE.joinpath(*module.split("."))
    path = path / "__init__.py" if path.is_dir() else path.with_suffix(".py")
    package = module.split(".")[:-1] if path.name != "__init__.py" else module.split(".")
    found = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[:len(package) - node.level + 1]
            target = [*base, *(node.module.split(".") if node.module else [])]
            names = [target] if node.module else [[*target, alias.name] for alias in node.names]
            found += [(node.lineno, ".".join(name)) for name in names]
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            absolute = [alias.name for alias in node.names] if isinstance(node, ast.Import) \
                else [node.module or ""]
            found += [(node.lineno, name.removeprefix("harbane_q5.")) for name in absolute
                      if name.startswith("harbane_q5.")]
    return found


def test_imports_follow_the_order_of_the_wings() -> None:
    arrows = [(module, line, target) for module in module_names() if module != "__main__"
              for line, target in imports_of(module)]
    against = [f"{module}:{line} imports {target}" for module, line, target in arrows
               if wing(target) > wing(module)]
    assert against == []
    # The check sees the imports between wings (a reader that found none would pass too).
    assert len({(wing(module), wing(target)) for module, _, target in arrows}) > 10
