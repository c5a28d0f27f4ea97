"""Start-up benchmark: prints figures, asserts nothing.

Times whole processes as a user starts them: the interpreter alone, `import harbane_q5`,
`harbane-q5 --help` and `harbane-q5 render` of one small OBJ model (a cube, 4 views), each
with BLAS left to the tool (one thread) and with a BLAS thread per core, as NumPy's OpenBLAS
starts them when nothing limits it. The runs take turns, so that drift in the machine's speed
touches all alike. Each line gives medians: wall seconds, CPU seconds (user + system) and peak
resident memory. Then one render's time split into the interpreter's start, the imports, the
command and the exit, and its imports by package (`python -X importtime`).

Usage: bench_startup.py [RUNS]   (make bench-startup; 10 runs of each by default)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

RUNS = 10
BLAS_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
CORES = len(os.sched_getaffinity(0))
TOOL = [sys.executable, "-m", "harbane_q5"]
CUBE = """\
v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1
f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 5 8 4 1
"""
# The packages whose imports the split names; the rest are summed as "other".
PACKAGES_SHOWN = 6

# Run by the split: the wall clock and this process's CPU seconds when the interpreter has
# started, when the command is imported and when it is done.
PHASES = """
import resource, sys, time
def mark():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return time.time(), usage.ru_utime + usage.ru_stime
started = mark()
from harbane_q5.front import cli
imported = mark()
cli.main(sys.argv[1:])
done = mark()
import json
print(json.dumps([started, imported, done]), file=sys.stderr)
"""


def environment(blas_threads):
    """This environment without the BLAS variables (the tool's own choice applies) or with
    all of them set to `blas_threads`."""
    kept = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    return kept if blas_threads is None else {**kept, **dict.fromkeys(BLAS_VARIABLES,
                                                                      str(blas_threads))}


def run(command, env):
    """Wall seconds, CPU seconds and peak resident MiB of one run, and what it wrote to
    stderr."""
    started = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with child.stderr:
        stderr = child.stderr.read()
    # wait4 gives the child's own resource use, which Popen.wait does not.
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{command} failed: {stderr.decode(errors='replace')}")
    return (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024), stderr.decode()


def commands(folder):
    model = folder / "cube.obj"
    model.write_text(CUBE)
    return {
        "python -c pass": [sys.executable, "-c", "pass"],
        "import harbane_q5": [sys.executable, "-c", "import harbane_q5"],
        "harbane-q5 --help": [*TOOL, "--help"],
        "harbane-q5 render (cube)": [*TOOL, *render_arguments(folder)],
    }


def render_arguments(folder):
    return ["render", str(folder / "cube.obj"), "-o", str(folder / "out"), "--force"]


def compare(named, runs):
    """Each command with the tool's BLAS threads and with one per core, in turns."""
    settings = {"1 BLAS thread (the tool's)": None, f"{CORES} BLAS threads": CORES}
    figures = {(name, label): [] for name in named for label in settings}
    for _ in range(runs):
        for name, command in named.items():
            for label, threads in settings.items():
                figures[name, label].append(run(command, environment(threads))[0])
    print(f"{runs} runs each, {CORES} cores; medians of wall s, CPU s (user + system), peak MiB")
    for (name, label), rows in figures.items():
        wall, cpu, peak = (statistics.median(column) for column in zip(*rows, strict=True))
        print(f"  {name:26} {label:27} wall {wall:6.3f}  CPU {cpu:6.3f}  peak {peak:6.1f}")


def split(arguments, runs):
    """The command's wall and CPU seconds by phase, medians over `runs`."""
    phases = {name: ([], []) for name in ("interpreter start", "imports", "command", "exit")}
    for _ in range(runs):
        started = time.time()
        (wall, cpu, _), stderr = run([sys.executable, "-c", PHASES, *arguments],
                                     environment(None))
        marks = json.loads(stderr.strip().splitlines()[-1])
        ended = started + wall
        times = [started, *(m[0] for m in marks), ended]
        cpus = [0.0, *(m[1] for m in marks), cpu]
        for n, (walls, cpu_seconds) in enumerate(phases.values()):
            walls.append(times[n + 1] - times[n])
            cpu_seconds.append(cpus[n + 1] - cpus[n])
    print("harbane-q5 render (cube), 1 BLAS thread: medians of wall s and CPU s by phase")
    for name, (walls, cpu_seconds) in phases.items():
        print(f"  {name:18} wall {statistics.median(walls):6.3f}  "
              f"CPU {statistics.median(cpu_seconds):6.3f}")


def imports_by_package(arguments):
    """The command's import time by top-level package (self times summed), from one run."""
    _, stderr = run([sys.executable, "-X", "importtime", *TOOL[1:], *arguments],
                    environment(None))
    seconds = Counter()
    for line in stderr.splitlines():
        found = re.match(r"import time:\s+(\d+) \|\s+\d+ \|\s*([\w.]+)", line)
        if found:
            seconds[found[2].split(".")[0]] += int(found[1]) / 1e6
    total = sum(seconds.values())
    shown = seconds.most_common(PACKAGES_SHOWN)
    parts = [f"{name} {s:.3f}" for name, s in shown]
    parts.append(f"other {total - sum(s for _, s in shown):.3f}")
    print(f"  its imports, {total:.3f} s: " + ", ".join(parts))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    with tempfile.TemporaryDirectory() as folder:
        named = commands(Path(folder))
        compare(named, runs)
        split(render_arguments(Path(folder)), runs)
        imports_by_package(render_arguments(Path(folder)))


if __name__ == "__main__":
    main()
