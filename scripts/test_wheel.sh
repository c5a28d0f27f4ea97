#!/usr/bin/env bash
# Proves that the wheels in dist/ stand alone: each is installed into a fresh virtual
# environment inside a clean Debian root (no Embree, TBB, compiler or CMake) where it must run
# the demo and render the same bytes as the development build.
# - Debian 12: the wheel for .venv's Python. The root has no Python 3.12, so that interpreter
#   is bound into it read-only, at the same path.
# - Debian 13: the Embree 4 wheel from wheel_embree4.sh, for the root's own python3.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

VENV_PYTHON=.venv/bin/python
REFERENCE=build/wheel/reference.npz
EMBREE4_OUT=build/wheel-embree4

# smoke_test ROOT PYTHON WHEEL REFERENCE: wheel_smoke.sh inside ROOT with PYTHON.
smoke_test() {
    local root="$1" python="$2" wheel="$3" reference="$4"
    rm -rf "$root/smoke"
    mkdir -p "$root/smoke"
    cp scripts/wheel_smoke.sh scripts/wheel_smoke.py "$wheel" "$root/smoke/"
    cp "$reference" "$root/smoke/reference.npz"
    root_prepare "$root"
    root_run "$root" /smoke/wheel_smoke.sh "$python" "/smoke/$(basename "$wheel")" \
        /smoke/reference.npz
}

python_tag="$("$VENV_PYTHON" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
wheel="$(ls dist/harbane_q5_renderer-*-"$python_tag"-*.whl)"
python="$(readlink -f "$VENV_PYTHON")"
prefix="$("$VENV_PYTHON" -c 'import sys; print(sys.base_prefix)')"
if [ "$prefix" = /usr ] || [ "${python#"$prefix"/}" = "$python" ]; then
    echo "make test-wheel: $python (prefix $prefix) cannot be bound into a root on its own;" \
        "make .venv with a Python 3.12 installed under a prefix of its own (e.g. pyenv's)" >&2
    exit 1
fi
"$VENV_PYTHON" scripts/wheel_smoke.py write "$REFERENCE"

root="$(scripts/debian_root.sh bookworm wheel-bookworm ca-certificates,libssl3,libffi8)"
root_release_stale "$root"
root_bind_read_only "$prefix" "$root"
echo "Debian 12 clean root: $(basename "$wheel") with $("$python" --version)"
smoke_test "$root" "$python" "$wheel" "$REFERENCE"
root_unmount_all

root="$(scripts/debian_root.sh trixie wheel-trixie python3-venv,ca-certificates)"
root_release_stale "$root"
wheel="dist/$(cat "$EMBREE4_OUT/wheel")"
echo "Debian 13 clean root: $(basename "$wheel") with the root's python3"
smoke_test "$root" /usr/bin/python3 "$wheel" "$EMBREE4_OUT/reference.npz"
