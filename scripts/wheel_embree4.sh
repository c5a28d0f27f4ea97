#!/usr/bin/env bash
# Builds the Embree 4 wheel, for Debian 13's Python, into dist/ and renders the development
# build's view for its smoke test. The build runs in the Embree 4 leg's Debian 13 root, which
# stays untouched: it is the read-only lower layer of an overlay whose upper layer, a cache
# folder of its own, takes the virtual environment, the build folder and the results.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

LOWER="$(scripts/embree4_root.sh)"
LAYER="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}/trixie-wheel-build"
ROOT="$LAYER/root"
OUT=build/wheel-embree4

root_release_stale "$LAYER"
# What was built on top of an older lower root may not fit the new one.
stamp="$(stat -c %Y "$LOWER/.complete")"
if [ "$(cat "$LAYER/lower-stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$LAYER"
    mkdir -p "$LAYER/upper" "$LAYER/work" "$ROOT"
    echo "$stamp" >"$LAYER/lower-stamp"
fi
root_mount -t overlay overlay -o "lowerdir=$LOWER,upperdir=$LAYER/upper,workdir=$LAYER/work" "$ROOT"
copy_sources "$ROOT/wheel/src"
root_prepare "$ROOT"

root_run "$ROOT" /bin/bash -euo pipefail -c '
cd /wheel/src
scripts/root_venv.sh /wheel/venv
echo "Embree 4 wheel: $(dpkg-query -W -f="Embree \${Version}" libembree-dev)"
VENV=/wheel/venv WHEEL_BUILD=/wheel/build DIST=/wheel/dist scripts/wheel.sh
# The development build is the same module before auditwheel, linked to the system Embree 4.
/wheel/venv/bin/python -m pip install -q --no-deps --force-reinstall /wheel/build/raw/*.whl
/wheel/venv/bin/python scripts/wheel_smoke.py write /wheel/reference.npz
'

wheel="$(basename "$(ls "$ROOT"/wheel/dist/*.whl)")"
python_tag="$(echo "$wheel" | cut -d- -f3)"
mkdir -p dist "$OUT"
rm -f dist/harbane_q5_renderer-*-"$python_tag"-*.whl
cp "$ROOT/wheel/dist/$wheel" dist/
cp "$ROOT/wheel/reference.npz" "$OUT/reference.npz"
echo "$wheel" >"$OUT/wheel"
