#!/usr/bin/env bash
# Debian 11's own Python is 3.9, older than any wheel: its users run a newer Python beside it.
# This builds (once) CPython 3.11 from Debian 12's source package inside a Debian 11 build
# root, so that it links Debian 11's glibc and libraries, and prints the cached folder that
# holds it, installed under /opt/python3.11 (copied there into the clean Debian 11 root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

VERSION=3.11.2
ORIG="python3.11_$VERSION.orig.tar.gz"
ORIG_SHA256=2411c74bda5bbcfcddaf4531f66d1adc73f247f529aee981b029513aefdbf849
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
CACHE="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}"
OUT="$CACHE/bullseye-python$VERSION"
PREFIX=/opt/python3.11

if [ ! -e "$OUT/.complete" ]; then
    root="$(scripts/debian_root.sh bullseye bullseye-python-build \
        build-essential,libssl-dev,zlib1g-dev,libffi-dev,libbz2-dev,liblzma-dev,libsqlite3-dev,ca-certificates)"
    root_release_stale "$root"
    echo "building Python $VERSION for Debian 11 into $OUT (a few minutes, once)" >&2
    rm -rf "$root/python-build" "$root$PREFIX"
    mkdir -p "$root/python-build"
    curl -sSf -o "$root/python-build/$ORIG" "$MIRROR/pool/main/p/python3.11/$ORIG" ||
        { echo "could not download $ORIG from $MIRROR" >&2; exit 1; }
    echo "$ORIG_SHA256  $root/python-build/$ORIG" | sha256sum -c --quiet - ||
        { echo "$ORIG does not have the expected SHA-256" >&2; exit 1; }
    root_prepare "$root"
    if ! root_run "$root" /bin/bash -euo pipefail -c "
        cd /python-build && tar -xzf $ORIG && cd Python-$VERSION
        ./configure --prefix=$PREFIX --enable-shared LDFLAGS=-Wl,-rpath,$PREFIX/lib
        make -j$(nproc) && make install" >"$root/python-build/build.log" 2>&1; then
        tail -n 30 "$root/python-build/build.log" >&2
        echo "the Python build failed (log: $root/python-build/build.log)" >&2
        exit 1
    fi
    root_unmount_all
    rm -rf "$root/python-build"
    rm -rf "$OUT.partial"
    mkdir -p "$OUT.partial/opt"
    cp -a "$root$PREFIX" "$OUT.partial/opt/"
    touch "$OUT.partial/.complete"
    rm -rf "$OUT"
    mv "$OUT.partial" "$OUT"
fi
echo "$OUT"
