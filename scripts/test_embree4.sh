#!/usr/bin/env bash
# Builds and tests the project against Embree 4 inside the cached Debian 13 root. The module is
# built for that root's own Python; this leg exists to prove the Embree 4 code path.
set -euo pipefail
cd "$(dirname "$0")/.."

ROOT="$(scripts/embree4_root.sh)"
WORK="$ROOT/work"
mkdir -p "$WORK"

# Fresh copy of the sources (mtimes kept, so the build in the root stays incremental).
rm -rf "$WORK/src"
mkdir -p "$WORK/src"
tar --exclude=./.venv --exclude=./build --exclude=./.git --exclude='*/__pycache__' -cf - . |
    tar -xf - -C "$WORK/src"

# Name resolution and the host's certificate bundle, for pip inside the root.
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/host-ca-certificates.crt"
fi

mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
}
trap cleanup EXIT
for fs in proc dev sys; do
    if ! mountpoint -q "$ROOT/$fs"; then
        mount --bind "/$fs" "$ROOT/$fs" ||
            { echo "make test-embree4: cannot bind-mount /$fs into $ROOT (needs root with mount rights)" >&2; exit 1; }
        mounted+=("$ROOT/$fs")
    fi
done

chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
    /bin/bash -euo pipefail -c '
cd /work/src
VENV=/work/venv
if [ ! -x "$VENV/bin/python" ]; then
    python3 -m venv "$VENV"
fi
if ! cmp -s requirements-dev.txt "$VENV/.requirements-installed"; then
    "$VENV/bin/python" -m pip install -q -r requirements-dev.txt ||
        { echo "could not install requirements-dev.txt inside the Debian 13 root (is PyPI reachable?)" >&2; exit 1; }
    cp requirements-dev.txt "$VENV/.requirements-installed"
fi
echo "building against $(dpkg-query -W -f="Embree \${Version}" libembree-dev) with $("$VENV/bin/python" --version)"
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -C build-dir=/work/build -C cmake.define.Q5_BUILD_TESTS=ON . ||
    { echo "build against Embree 4 failed" >&2; exit 1; }
"$VENV/bin/ctest" --test-dir /work/build --output-on-failure
"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests
'
