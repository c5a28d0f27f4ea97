#!/usr/bin/env bash
# Makes .venv with Python 3.12 and installs the development requirements when they changed.
set -euo pipefail

VENV=.venv
REQUIREMENTS=requirements-dev.txt
STAMP="$VENV/.requirements-installed"

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    python="$(scripts/find_python.sh)"
    echo "creating $VENV with $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
fi
if [ ! -f "$STAMP" ] || ! cmp -s "$REQUIREMENTS" "$STAMP"; then
    echo "installing Python packages from $REQUIREMENTS"
    "$VENV/bin/python" -m pip install -q --upgrade pip ||
        { echo "could not upgrade pip in $VENV (is PyPI reachable?)" >&2; exit 1; }
    "$VENV/bin/python" -m pip install -q -r "$REQUIREMENTS" ||
        { echo "could not install $REQUIREMENTS into $VENV (is PyPI reachable?)" >&2; exit 1; }
    cp "$REQUIREMENTS" "$STAMP"
fi
