"""What a core install (no [cluster] extra) gives: a render works without Dask, the options
that need Dask say in one line which extra installs it, the package imports where POSIX-only
modules are missing, and the metadata keeps Dask out of the core dependencies."""

import ast
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from model_files import cube, gltf, write

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "harbane_q5"
CMAKE = Path(sys.executable).parent / "cmake"

# What the [cluster] extra installs; the modules a core install may lack.
DASK = ("dask", "distributed")
CLUSTER_ONLY = (*DASK, "cryptography")
EXTRA = "harbane-q5-renderer[cluster]"

# Makes each module named in argv[1] fail to import, as when it is not installed, then runs
# the command line that follows.
WITHOUT_MODULES = """
import sys
for name in filter(None, sys.argv[1].split(",")):
    sys.modules[name] = None
from harbane_q5.front import cli
sys.exit(cli.main(sys.argv[2:]))
"""

TWO_CORES = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                               reason="--workers 2 renders in this process on one core")


def run_without(blocked, *arguments):
    return subprocess.run([sys.executable, "-c", WITHOUT_MODULES, ",".join(blocked),
                           *map(str, arguments)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def box(tmp_path):
    vertices, quads = cube((0, 0, 0), (1, 1, 1), first=0)
    triangles = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return write(tmp_path / "box.gltf", gltf([dict(positions=vertices, indices=triangles)]))


@pytest.mark.parametrize("blocked, options, option", [
    pytest.param(DASK, ["--workers", "2"], "--workers", marks=TWO_CORES),
    # Dask without cryptography cannot make a --workers cluster's certificate.
    pytest.param(("cryptography",), ["--workers", "2"], "--workers", marks=TWO_CORES),
    (DASK, ["--scheduler", "tcp://127.0.0.1:9"], "--scheduler"),
    (DASK, ["--scheduler", "tls://127.0.0.1:9", "--tls-ca-file", "ca.pem", "--tls-cert",
            "cert.pem", "--tls-key", "key.pem"], "--scheduler"),
])
def test_options_that_need_dask_name_the_extra_in_one_line(tmp_path, box, blocked, options,
                                                           option) -> None:
    out = tmp_path / "out"
    done = run_without(blocked, "render", box, "-o", out, *options)
    assert (done.returncode, done.stderr) == (
        2, f"harbane-q5: error: {option} needs Dask: pip install '{EXTRA}'\n")
    assert not (out / "box").exists()


def test_a_render_needs_no_dask(tmp_path, box) -> None:
    out = tmp_path / "out"
    done = run_without(CLUSTER_ONLY, "render", box, "-o", out, "--views", "2", "-q")
    assert (done.returncode, done.stderr) == (0, "")
    assert len(list((out / "box").glob("*.png"))) >= 2


def test_the_package_imports_without_fcntl(tmp_path, box) -> None:
    importing = ("import sys; sys.modules['fcntl'] = None; "
                 "import harbane_q5, harbane_q5.front.cli, harbane_q5.batch.output_folder")
    done = subprocess.run([sys.executable, "-c", importing], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    # Writing the output folder takes its lock, which then fails in one line.
    out = tmp_path / "out"
    done = run_without(("fcntl",), "render", box, "-o", out, "-q")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"harbane-q5: error: {out}: this system cannot lock the output folder (Python has no "
        "fcntl here)"]


def requirement_name(requirement):
    return normalized(re.match(r"[A-Za-z0-9._-]+", requirement)[0])


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def imported_packages(path):
    """The top-level names of the absolute imports anywhere in a module."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names - set(sys.stdlib_module_names) - {"_q5_renderer", "harbane_q5", "__future__"}


def test_core_dependencies_are_what_the_package_imports_outside_the_cluster() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    core = {requirement_name(r) for r in project["dependencies"]}
    assert core.isdisjoint(CLUSTER_ONLY)
    assert {requirement_name(r) for r in project["optional-dependencies"]["cluster"]} \
        == {"dask", "cryptography"}
    providers = importlib.metadata.packages_distributions()
    imported = {name for path in PACKAGE.glob("*.py") if path.name != "cluster.py"
                for name in imported_packages(path)}
    undeclared = {name: providers.get(name) for name in imported
                  if not core & {normalized(d) for d in providers.get(name, [])}}
    assert undeclared == {}


@pytest.mark.skipif(not CMAKE.exists() or shutil.which("g++") is None,
                    reason="CMake and a compiler configure the build")
def test_the_build_without_embree_says_what_to_install(tmp_path) -> None:
    done = subprocess.run([CMAKE, "-S", ROOT, "-B", tmp_path, "-DQ5_BUILD_MODULE=OFF",
                           "-DCMAKE_DISABLE_FIND_PACKAGE_embree=ON"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert done.stderr.count("CMake Error") == 1, done.stderr
    message = " ".join(done.stderr.split())
    assert "Embree development package" in message
    assert all(package in message for package in ("libembree-dev", "embree-devel")), message
