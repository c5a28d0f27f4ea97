#!/usr/bin/env bash
# Inside a Debian root: makes the virtual environment VENV with the root's own python3 and
# installs requirements-dev.txt (from the current folder) whenever it changed.
#   root_venv.sh VENV
set -euo pipefail

VENV="$1"
if [ ! -x "$VENV/bin/python" ]; then
    python3 -m venv "$VENV"
fi
if ! cmp -s requirements-dev.txt "$VENV/.requirements-installed"; then
    "$VENV/bin/python" -m pip install -q -r requirements-dev.txt ||
        { echo "could not install requirements-dev.txt into $VENV (is PyPI reachable?)" >&2; exit 1; }
    cp requirements-dev.txt "$VENV/.requirements-installed"
fi
