"""Every module of the package imports without the package's __init__ having run first, so
that no module depends on the order in which __init__ imports the others."""

import subprocess
import sys
from pathlib import Path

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
