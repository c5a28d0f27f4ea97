#!/usr/bin/env bash
# Proves the wheels in dist/ where users run them. The development build (.venv) first records
# the digests of everything it writes (wheel_check.py: the module's scenes, the demo, a textured
# glTF and an animated one, its frames too). Then each wheel is installed, with nothing else
# of this tree, into
# - a fresh venv of its own pyenv Python, which runs the demo, compares the digests and runs
#   the Python test suite against the installed wheel, in one process (pytest-xdist needs
#   the same test ids in every worker, and one test's id holds an object's address);
# - a venv of the system Python of a clean Debian root without Embree, TBB or a compiler:
#   Debian 12 (Python 3.11) and Debian 13 (Python 3.13), where it runs the demo and compares
#   the digests; and Debian 11, whose Python 3.9 is older than any wheel, with a Python 3.11
#   built in Debian 11 (bullseye_python.sh), as its users would run one.
#   test_wheels.sh [--no-suite]   (--no-suite: leave out the test suite)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wheel_toolchain.sh
. scripts/chroot_lib.sh

WORK=build/wheel-test
KIT="$WORK/kit"
SUITE_PACKAGES=("pytest>=8" "hypothesis>=6.100" "selenium>=4.20")
RUN_SUITE=1
[ "${1:-}" = --no-suite ] && RUN_SUITE=0

# elapsed SINCE: seconds from SINCE (date +%s) until now.
elapsed() { echo "$(($(date +%s) - $1)) s"; }

# wheel_for TAG: the wheel of that Python in dist/.
wheel_for() {
    ls dist/harbane_q5_renderer-*-"$1"-"$1"-"$WHEEL_PLATFORM".whl 2>/dev/null ||
        { echo "no $1 wheel for $WHEEL_PLATFORM in dist/ (make wheels)" >&2; exit 1; }
}

# make_kit: what a clean machine gets besides the wheel: the checker with the digest tool it
# uses, the models and the development build's digests.
make_kit() {
    rm -rf "$KIT"
    mkdir -p "$KIT/scripts" "$KIT/tools" "$KIT/bench" "$KIT/models"
    cp scripts/wheel_check.py scripts/wheel_smoke.sh "$KIT/scripts/"
    cp tools/output_digests.py "$KIT/tools/"
    cp bench/*.py "$KIT/bench/"
    .venv/bin/python scripts/wheel_models.py "$KIT/models"
    echo "recording the development build's digests ($(.venv/bin/python --version))"
    (cd "$KIT" && "$OLDPWD/.venv/bin/python" scripts/wheel_check.py record reference.json \
        --models models/textured.gltf models/RiggedSimple.gltf --animated models/RiggedSimple.gltf)
}

# pyenv_leg X.Y: the wheel of Python X.Y in a fresh venv of pyenv's build of it.
pyenv_leg() {
    local tag venv wheel started
    tag="$(python_tag "$1")"
    venv="$WORK/venv-$tag"
    wheel="$(wheel_for "$tag")"
    started="$(date +%s)"
    echo "pyenv's Python $1: $(basename "$wheel")"
    PYTHON="$(pyenv_python "$1")" KIT="$PWD/$KIT" VENV="$PWD/$venv" \
        scripts/wheel_smoke.sh "$PWD/$wheel"
    if [ "$RUN_SUITE" = 1 ]; then
        "$venv/bin/python" -m pip install -q "${SUITE_PACKAGES[@]}" ||
            { echo "could not install the test suite's packages (is PyPI reachable?)" >&2; exit 1; }
        # The pytest command, not python -m pytest: the latter would put the tree first on
        # sys.path. The tests' own folder holds no module of the package.
        "$venv/bin/pytest" -q -p no:cacheprovider tests
    fi
    echo "pyenv's Python $1: passed in $(elapsed "$started")"
}

# root_leg SUITE NAME TAG PYTHON PACKAGES [PREFIX]: the wheel TAG in a venv of PYTHON in a clean
# root of Debian SUITE with PACKAGES, with PREFIX's content copied into it first. The kit
# keeps its path, since the manifests hold the models' paths relative to the output folder.
root_leg() {
    local root wheel started kit="$PWD/$KIT"
    wheel="$(wheel_for "$3")"
    started="$(date +%s)"
    root="$(scripts/debian_root.sh "$1" "$2" "$5")"
    root_release_stale "$root"
    rm -rf "$root/wheel-test" "$root$kit"
    mkdir -p "$root/wheel-test" "$root$kit"
    cp -r "$KIT/." "$root$kit"
    cp "$wheel" "$root/wheel-test/"
    [ -z "${6:-}" ] || cp -a "$6/." "$root/"
    root_prepare "$root"
    echo "Debian $1 root: $(basename "$wheel") with $4"
    root_run "$root" /usr/bin/env PYTHON="$4" KIT="$kit" VENV=/wheel-test/venv CLEAN_ROOT=1 \
        "$kit/scripts/wheel_smoke.sh" "/wheel-test/$(basename "$wheel")"
    root_unmount_all
    echo "Debian $1 root: passed in $(elapsed "$started")"
}

started="$(date +%s)"
make_kit
for version in "${WHEEL_PYTHONS[@]}"; do
    pyenv_leg "$version"
done
SYSTEM_PYTHON=python3-venv,ca-certificates
root_leg bookworm wheel-bookworm-python cp311 /usr/bin/python3 "$SYSTEM_PYTHON"
root_leg trixie wheel-trixie cp313 /usr/bin/python3 "$SYSTEM_PYTHON"
# Debian 11's Python 3.9 has no wheel: a Python 3.11 built there (bullseye_python.sh), with
# the libraries its modules link.
root_leg bullseye wheel-bullseye cp311 /opt/python3.11/bin/python3.11 \
    ca-certificates,libssl1.1,libffi7,libsqlite3-0 "$(scripts/bullseye_python.sh)"
echo "test-wheel: every wheel passed in $(elapsed "$started")"
