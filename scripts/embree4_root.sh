#!/usr/bin/env bash
# Makes (once) the Debian 13 root in which the Embree 4 build and tests run, and prints its path.
# Debian 12 cannot install Debian 13's Embree 4 binaries, so they live in their own root.
set -euo pipefail

ROOT_PARENT="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}"
ROOT="$ROOT_PARENT/trixie"
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
PACKAGES=libembree-dev,python3-dev,python3-numpy,python3-venv,python3-pip,g++,cmake,ninja-build,libgtest-dev,make,ca-certificates

if [ -e "$ROOT/.complete" ]; then
    echo "$ROOT"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "make test-embree4: building the Debian 13 root needs root (run as root, or create $ROOT with debootstrap once)" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
    echo "installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2 ||
        { echo "make test-embree4: debootstrap is missing and apt-get could not install it" >&2; exit 1; }
fi
mkdir -p "$ROOT_PARENT"
# Build beside the final place and rename at the end, so an interrupted run is never reused.
PARTIAL="$ROOT.partial"
rm -rf "$PARTIAL"
echo "creating the Debian 13 root in $ROOT (a few minutes, about 1 GB)" >&2
debootstrap --variant=minbase --include="$PACKAGES" trixie "$PARTIAL" "$MIRROR" >&2 ||
    { echo "make test-embree4: debootstrap of Debian 13 from $MIRROR failed" >&2; exit 1; }
touch "$PARTIAL/.complete"
rm -rf "$ROOT"
mv "$PARTIAL" "$ROOT"
echo "$ROOT"
