#!/usr/bin/env bash
# Builds and tests the project against Embree 4 inside the cached Debian 13 root. The module is
# built for that root's own Python; this leg exists to prove the Embree 4 code path.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

ROOT="$(scripts/embree4_root.sh)"
copy_sources "$ROOT/work/src"
root_prepare "$ROOT"

root_run "$ROOT" /bin/bash -euo pipefail -c '
cd /work/src
VENV=/work/venv
scripts/root_venv.sh "$VENV"
echo "building against $(dpkg-query -W -f="Embree \${Version}" libembree-dev) with $("$VENV/bin/python" --version)"
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -C build-dir=/work/build -C cmake.define.Q5_BUILD_TESTS=ON . ||
    { echo "build against Embree 4 failed" >&2; exit 1; }
"$VENV/bin/ctest" --test-dir /work/build --output-on-failure
"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests
'
