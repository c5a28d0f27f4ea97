#!/usr/bin/env bash
# Builds (once) Embree 4 from Debian's source package as static libraries with the wheels'
# toolchain, and prints the folder of its CMake package (for embree_DIR). The build is cached
# under the root cache, keyed by Embree's version, the toolchain and the options, so that a
# change of either makes a new one and CI rebuilds it only then.
# Options as Debian's build of the package where they matter here (ray masks on, no back-face
# culling, every x86 ISA from SSE2 to AVX-512 chosen at run time), except: static, so that it
# links into the module with every symbol hidden; Embree's own task scheduler rather than TBB,
# one library fewer to carry; no ISPC, tutorials or tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wheel_toolchain.sh

EMBREE_VERSION=4.3.3
DEBIAN_REVISION=dfsg-1
ORIG="embree_$EMBREE_VERSION+dfsg.orig.tar.xz"
ORIG_SHA256=e1f5b92ce398f977fd70af5c198e16a00e49c8c679e4d2a5c2afabdb7336bd41
# Debian's changes to the sources: its patches, applied as its build does.
DEBIAN="embree_$EMBREE_VERSION+$DEBIAN_REVISION.debian.tar.xz"
DEBIAN_SHA256=c4754b5f3fbd8c4a562d7ae58d9ed0f6f03787f4c0d5d4fef1d940cc72c7c2f9
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
CACHE="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}"

# fetch FILE SHA256 DIR: FILE of the source package from the registry into DIR, checked.
fetch() {
    curl -sSf -o "$3/$1" "$MIRROR/pool/main/e/embree/$1" ||
        { echo "could not download $1 from $MIRROR" >&2; exit 1; }
    echo "$2  $3/$1" | sha256sum -c --quiet - ||
        { echo "$1 does not have the expected SHA-256" >&2; exit 1; }
}

wheel_tools
# clang 22 no longer lets -msse4.2 imply POPCNT, which Embree's SSE4.2 code uses (and its
# run-time check of that ISA demands); contraction stays off as in the module, and -g0 drops
# the debug information zig adds by default (600 MB of archives).
OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DEMBREE_STATIC_LIB=ON -DEMBREE_TASKING_SYSTEM=INTERNAL
    -DEMBREE_ISPC_SUPPORT=OFF -DEMBREE_TUTORIALS=OFF -DEMBREE_ZIP_MODE=OFF
    -DEMBREE_BACKFACE_CULLING=OFF -DEMBREE_RAY_MASK=ON -DEMBREE_MAX_ISA=NONE
    -DEMBREE_ISA_SSE2=ON -DEMBREE_ISA_SSE42=ON -DEMBREE_ISA_AVX=ON -DEMBREE_ISA_AVX2=ON
    -DEMBREE_ISA_AVX512=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DEMBREE_IGNORE_CMAKE_CXX_FLAGS=OFF "-DCMAKE_CXX_FLAGS=-ffp-contract=off -g0"
    "-DFLAGS_SSE42=-msse4.2 -mpopcnt" "-DFLAGS_AVX=-mavx -mpopcnt"
    "-DFLAGS_AVX2=-mf16c -mavx2 -mfma -mlzcnt -mbmi -mbmi2 -mpopcnt")
key="$(printf '%s\n' "$ZIG_PACKAGE" "$WHEEL_GLIBC" "${OPTIONS[@]}" | sha256sum | cut -c1-12)"
PREFIX="$CACHE/embree-$EMBREE_VERSION+$DEBIAN_REVISION-zig-$key"
PACKAGE_DIR="$PREFIX/lib/cmake/embree-$EMBREE_VERSION"

if [ ! -e "$PREFIX/.complete" ]; then
    work="$PREFIX.partial"
    rm -rf "$work"
    mkdir -p "$work"
    echo "building Embree $EMBREE_VERSION from Debian's source with $ZIG_PACKAGE into $PREFIX" \
        "($(build_jobs) jobs; 10 to 30 minutes, once)" >&2
    fetch "$ORIG" "$ORIG_SHA256" "$work"
    fetch "$DEBIAN" "$DEBIAN_SHA256" "$work"
    sources="$work/embree-$EMBREE_VERSION"
    tar -xf "$work/$ORIG" -C "$work"
    tar -xf "$work/$DEBIAN" -C "$sources"
    while read -r patch; do
        patch -s -d "$sources" -p1 <"$sources/debian/patches/$patch"
    done < <(grep -v '^#' "$sources/debian/patches/series")
    log="$work/build.log"
    mapfile -t toolchain < <(zig_cmake_args)
    if ! { cmake -S "$sources" -B "$work/build" -G Ninja "${toolchain[@]}" \
        "${OPTIONS[@]}" -DCMAKE_INSTALL_PREFIX="$work/install" &&
        cmake --build "$work/build" -j "$(build_jobs)" &&
        cmake --install "$work/build"; } >"$log" 2>&1; then
        grep -B2 -A10 -m3 -E 'error|FAILED' "$log" >&2 || tail -n 30 "$log" >&2
        echo "the Embree build failed (log: $log)" >&2
        exit 1
    fi
    # Only the installed package is kept: the sources and objects take 1.5 GB.
    rm -rf "$PREFIX"
    mv "$work/install" "$PREFIX"
    rm -rf "$work"
    touch "$PREFIX/.complete"
fi
[ -f "$PACKAGE_DIR/embree-config.cmake" ] ||
    { echo "no Embree CMake package in $PACKAGE_DIR" >&2; exit 1; }
echo "$PACKAGE_DIR"
