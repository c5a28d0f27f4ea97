"""Preview page benchmark: prints figures, asserts nothing.

Renders the demo scene once (4 views, no dithering), copies its output into folders of 1, 200
and 1,000 models, and writes the preview page of each folder twice: once from nothing and once
more with nothing changed (the data scripts stand). Prints the page's size, which is all a
browser loads before it shows the first model, the size of one model's data script (loaded
when the model is shown) and the time of each writing.

Usage: bench_preview.py [FOLDER]   (make bench-preview; the folder defaults to a temporary one)
"""

import shutil
import sys
import tempfile
import time
from pathlib import Path

from harbane_q5.front import cli, preview

COUNTS = (1, 200, 1000)


def timed_update(out: Path) -> float:
    start = time.perf_counter()
    warnings = preview.update_page(out)
    if warnings:
        raise SystemExit(f"unexpected: {warnings}")
    return time.perf_counter() - start


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="q5pv."))
    source = root / "demo"
    cli.main(["demo", "-o", str(source), "--dither", "none", "-q"])
    model = source / "none"
    script = next((source / preview.DATA_FOLDER).iterdir()).stat().st_size
    print(f"one model: {sum(p.stat().st_size for p in model.iterdir())} bytes of output, "
          f"its data script {script} bytes")
    for count in COUNTS:
        out = root / f"models_{count}"
        for i in range(count):
            shutil.copytree(model, out / f"model_{i:04d}")
        first, again = timed_update(out), timed_update(out)
        page = (out / preview.PAGE).stat().st_size
        print(f"{count:5d} models: page {page} bytes ({page / 1024:.1f} KiB), written in "
              f"{first:.2f} s, again unchanged in {again:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
