#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: $PYTHON, python3.12 on PATH, or pyenv's 3.12.
set -euo pipefail

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }

candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
command -v python3.12 >/dev/null 2>&1 && candidates+=("$(command -v python3.12)")
PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"
for candidate in "$PYENV_ROOT"/versions/3.12.*/bin/python3.12; do
    [ -x "$candidate" ] && candidates+=("$candidate")
done
for candidate in "${candidates[@]}"; do
    if is_312 "$candidate"; then
        echo "$candidate"
        exit 0
    fi
done
echo "Python 3.12 not found: set PYTHON=/path/to/python3.12, put python3.12 on PATH, or install it with pyenv (pyenv install 3.12)" >&2
exit 1
