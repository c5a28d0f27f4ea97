"""Takes the documentation's screenshot of the preview page: the demo scene rendered with its
atlas into a temporary folder and its page in headless Chromium (as the browser tests drive
it), zoomed, on grass with the tile grid, the crate recoloured, the details below.

    preview_screenshot.py docs/preview-page.png
"""

from __future__ import annotations

import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from browser import browser_paths, chromium_driver  # noqa: E402

from harbane_q5.front import cli, preview  # noqa: E402

SHOWN = "floyd-steinberg"
# The page's controls set as a user would: clicks and a choice, through the page's elements.
SETTINGS = [
    "document.querySelector('button[data-zoom=\"3\"]').click()",
    ("const b = document.getElementById('background'); b.value = 'grass';"
     " b.dispatchEvent(new Event('change'))"),
    "document.getElementById('grid').click()",
    "document.getElementById('origin').click()",
    "document.querySelector('#recolour button[data-ramp=\"130\"]').click()",
]
WINDOW = (1280, 1000)


def main() -> int:
    target = Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        out = Path(work) / "demo"
        cli.main(["demo", "-o", str(out), "-q", "--atlas"])
        driver = chromium_driver(*browser_paths())
        try:
            driver.set_window_size(*WINDOW)
            driver.get(f"{(out / preview.PAGE).as_uri()}#{SHOWN}")
            time.sleep(1)
            for line in SETTINGS:
                driver.execute_script(line)
            time.sleep(1)
            errors = driver.execute_script("return window.q5errors")
            if errors:
                raise SystemExit(f"the page raised: {errors}")
            driver.save_screenshot(str(target))
        finally:
            driver.quit()
    print(f"{target}: {target.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
