"""The Makefile's own list: `make help` shows every target the Makefile declares phony, each
once and with its line of text, and nothing else."""

import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def phony_targets() -> list[str]:
    text = (ROOT / "Makefile").read_text().replace("\\\n", " ")
    declared = re.search(r"^\.PHONY:(.*)$", text, re.MULTILINE)
    assert declared is not None
    return declared[1].split()


def test_help_lists_every_phony_target_with_its_text() -> None:
    shown = subprocess.run(["make", "--no-print-directory", "help"], cwd=ROOT, check=True,
                           capture_output=True, text=True).stdout.splitlines()
    rows = [line.split(maxsplit=1) for line in shown]
    assert sorted(row[0] for row in rows) == sorted(phony_targets())
    assert all(len(row) == 2 for row in rows), shown
