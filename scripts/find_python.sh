#!/usr/bin/env bash
# Prints the path of a Python X.Y interpreter (default 3.12): the variable that names it
# (PYTHON for 3.12, PYTHON313 for 3.13, ...), pythonX.Y on PATH, or pyenv's X.Y.
#   scripts/find_python.sh [X.Y]
set -euo pipefail

version="${1:-3.12}"
variable=PYTHON
[ "$version" = 3.12 ] || variable="PYTHON${version/./}"

is_wanted() {
    "$1" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" \
        2>/dev/null
}

candidates=()
[ -n "${!variable:-}" ] && candidates+=("${!variable}")
command -v "python$version" >/dev/null 2>&1 && candidates+=("$(command -v "python$version")")
# pyenv's shims stand on PATH for versions that are not selected: each candidate is run.
PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"
for candidate in "$PYENV_ROOT"/versions/"$version".*/bin/"python$version"; do
    [ -x "$candidate" ] && candidates+=("$candidate")
done
for candidate in "${candidates[@]}"; do
    if is_wanted "$candidate"; then
        echo "$candidate"
        exit 0
    fi
done
echo "Python $version not found: set $variable=/path/to/python$version, put python$version on PATH, or install it with pyenv (pyenv install $version)" >&2
exit 1
