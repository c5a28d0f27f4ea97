#!/usr/bin/env bash
# Builds the wheels for CPython 3.11, 3.12 and 3.13 (pyenv's builds) and the sdist into DIST.
# Each wheel is self-contained and tagged manylinux_2_28 x86_64: zig's clang aims at glibc
# 2.28, Embree 4 (embree_static.sh) and libc++ are linked in statically, and the module
# exports PyInit alone. auditwheel then only checks and tags: there is nothing to bundle.
#   [DIST=dist] wheels.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wheel_toolchain.sh

DIST="${DIST:-dist}"
WORK=build/wheels
MODULE_INIT=PyInit__q5_renderer

# quietly WHAT COMMAND...: runs COMMAND, showing its output only when it fails.
quietly() {
    local what="$1" log="$WORK/last.log"
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "$what failed" >&2
        exit 1
    fi
}

# check_exports WHEEL: the module inside WHEEL must export PyInit alone and need no C++
# runtime of the system's.
check_exports() {
    local unpacked="$WORK/unpacked" module exported
    rm -rf "$unpacked"
    "$WHEEL_TOOLS/bin/python" -m zipfile -e "$1" "$unpacked"
    module="$(ls "$unpacked"/_q5_renderer.*.so)"
    exported="$(nm -D --defined-only "$module" | awk '{ print $NF }' | sort -u | tr '\n' ' ')"
    [ "$exported" = "$MODULE_INIT " ] ||
        { echo "$(basename "$1"): the module exports more than $MODULE_INIT: $exported" >&2; exit 1; }
    if readelf -d "$module" | grep -E 'NEEDED.*(libstdc\+\+|libc\+\+|libgcc_s|libembree|libtbb)'; then
        echo "$(basename "$1"): the module needs a library it should carry inside" >&2
        exit 1
    fi
    # zig leaves a glibc function newer than the target unversioned rather than failing, and
    # auditwheel does not see it: the module would then fail to import on an older glibc.
    unversioned="$(objdump -T "$module" | awk '$3 == "*UND*" && $NF !~ /^_?Py/ && $(NF-1) !~ /GLIBC_/ { print $NF }')"
    [ -z "$unversioned" ] ||
        { echo "$(basename "$1"): the module needs functions no glibc 2.28 has: $unversioned" >&2; exit 1; }
}

wheel_tools
embree_dir="$(scripts/embree_static.sh)"
mkdir -p "$WORK" "$DIST"
rm -f "$DIST"/harbane_q5_renderer-*
# glibc 2.33's CPU feature query, forwarded where glibc has it (see the file).
shim="$WORK/cpu_features_shim.o"
"$ZIG_BIN/cc" -O2 -fPIC -g0 -c scripts/cpu_features_shim.c -o "$shim"
mapfile -t cmake_defines < <(zig_cmake_args | sed 's/^-D/-Ccmake.define./')
# No contraction into FMA, which clang would do where a file is built for AVX2 (g++ may fuse
# too, but the development build's files have no FMA to fuse with); no debug information,
# which zig adds by default.
cmake_defines+=(-Ccmake.define.embree_DIR="$embree_dir"
    "-Ccmake.define.CMAKE_CXX_FLAGS=-ffp-contract=off -g0"
    -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="-Wl,--version-script=$PWD/scripts/pyinit_only.map $PWD/$shim")
for version in "${WHEEL_PYTHONS[@]}"; do
    tag="$(python_tag "$version")"
    venv="$WORK/venv-$tag"
    raw="$WORK/raw-$tag"
    build_venv "$version" "$venv"
    echo "building the wheel for $("$venv/bin/python" --version)"
    rm -rf "$raw"
    CMAKE_BUILD_PARALLEL_LEVEL="$(build_jobs)" quietly "the $tag wheel's build" \
        "$venv/bin/python" -m pip wheel --no-build-isolation --no-deps -w "$raw" \
        -Cbuild-dir="$WORK/cmake-$tag" "${cmake_defines[@]}" .
    quietly "auditwheel repair of the $tag wheel" auditwheel repair --plat "$WHEEL_PLATFORM" \
        --only-plat -w "$DIST" "$raw"/*.whl
    wheel="$(ls "$DIST"/harbane_q5_renderer-*-"$tag"-*.whl)"
    check_exports "$wheel"
    shown="$(auditwheel show "$wheel" | tr '\n' ' ')"
    echo "  $(basename "$wheel"), $(stat -c %s "$wheel") bytes; auditwheel show: consistent" \
        "with $(echo "$shown" | grep -o '"manylinux_[0-9_]*x86_64"' | head -n 1)," \
        "needs only $(echo "$shown" | grep -o 'lib[a-z]*\.so\.[0-9]*' | sort -u | tr '\n' ' ')"
done
quietly "the sdist's build" "$WORK/venv-$(python_tag 3.12)/bin/python" -m build --sdist \
    --no-isolation -o "$DIST" .
echo "  $(basename "$(ls "$DIST"/harbane_q5_renderer-*.tar.gz)")"
