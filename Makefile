# Set-up, build and tests. Every target installs what it needs and can be run on a fresh clone.
VENV := .venv
PYTHON_VENV := $(VENV)/bin/python
BUILD_DIR := build/py312
PIP_BUILD := $(PYTHON_VENV) -m pip install -q --no-build-isolation --no-deps \
	-C build-dir=$(BUILD_DIR)
# The C++ tests build apart from the module, so that the module's build needs no GoogleTest.
CPP_TEST_DIR := build/cpp-tests

# The C++ sources that clang-format keeps in the checked-in .clang-format style.
CPP_SOURCES := src/*/*.h src/*/*.cpp tests/cpp/*.cpp tests/cpp/*.h bench/*.cpp

.PHONY: all help deps deps-test venv build test test-cpp test-python test-embree4 test-sanitize wheels \
	test-wheel test-engines lint fuzz bench bench-batch bench-animation bench-atlas \
	bench-preview bench-dark bench-cuts bench-startup bench-wholejob soak demo format clean \
	blender-extension test-blender bench-blender

all: build ## the same as build

# Each target with the text after its "##".
help: ## this list
	@awk '/^[a-z0-9-]+:.*## / { target = $$1; sub(/:.*/, "", target); sub(/.*## /, ""); \
		printf "  %-14s %s\n", target, $$0 }' $(firstword $(MAKEFILE_LIST))

deps: ## install the Debian packages the build needs (when missing)
	@scripts/system_deps.sh build

deps-test: ## install the Debian packages only tests and lint need: GoogleTest, Chromium, ...
	@scripts/system_deps.sh test

venv: deps ## make .venv (Python 3.12) with the development requirements
	@scripts/venv.sh

build: venv ## build the module into .venv
	@echo "building _q5_renderer"
	@$(PIP_BUILD) . || { echo "build failed (see the compiler output above)" >&2; exit 1; }

test: build deps-test ## all tests: C++ and Python
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp: venv deps-test ## build the C++ tests and run them (ctest)
	@$(VENV)/bin/cmake -S . -B $(CPP_TEST_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DQ5_BUILD_MODULE=OFF -DQ5_BUILD_TESTS=ON >/dev/null
	@$(VENV)/bin/cmake --build $(CPP_TEST_DIR) >$(CPP_TEST_DIR)/build.log || \
		{ cat $(CPP_TEST_DIR)/build.log >&2; exit 1; }
	@$(VENV)/bin/ctest --test-dir $(CPP_TEST_DIR) --output-on-failure

# The preview page's browser tests fail here, rather than skip, when Chromium is missing.
test-python: deps-test ## the Python tests against the module in .venv (pytest)
	@Q5_REQUIRE_BROWSER=1 $(PYTHON_VENV) -m pytest -q tests

test-embree4: ## all tests against Embree 4 in a Debian 13 root
	@scripts/test_embree4.sh

test-sanitize: build deps-test ## all tests under AddressSanitizer and UBSan
	@scripts/test_sanitize.sh

wheels: ## manylinux_2_28 wheels for Python 3.11, 3.12, 3.13 (Embree 4 inside), the sdist: dist/
	@scripts/wheels.sh

test-wheel: build wheels ## each wheel in a venv of its Python and in clean Debian roots
	@scripts/test_wheels.sh

test-engines: build ## Godot 4 draws the Godot export in a Debian unstable root, checked pixel for pixel
	@scripts/test_engines.sh

# Blender installs the zip with "Install from Disk"; it bundles the tool's wheels for
# Blender's Pythons (3.11 for 4.2 to 5.0, 3.13 for 5.1 on) and those of its dependencies.
BLENDER_EXTENSION = $(PYTHON_VENV) scripts/blender_extension.py --wheels dist --output dist

blender-extension: venv wheels ## the Blender extension's zip, with the cp311 and cp313 wheels, into dist/
	@$(BLENDER_EXTENSION)

test-blender: venv wheels ## that zip in PyPI's bpy (Python 3.13, 3.11) and Debian 13's Blender
	@scripts/test_blender.sh "$$($(BLENDER_EXTENSION))"

bench-blender: venv wheels ## Render Sprites' round trip in PyPI's bpy, on Python 3.13 and 3.11
	@zip="$$($(BLENDER_EXTENSION))" && for leg in 313 311; do \
		"$$(scripts/blender_venv.sh $$leg)" scripts/blender_roundtrip.py "$$zip"; done

fuzz: build ## the long random-input run
	@HYPOTHESIS_PROFILE=long $(PYTHON_VENV) -m pytest -q tests/test_fuzz.py --hypothesis-show-statistics

BENCH_DIR := build/bench

bench: build ## render speed: packet path, single-ray reference, bare Embree
	@$(VENV)/bin/cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DQ5_BUILD_MODULE=OFF -DQ5_BUILD_BENCH=ON >/dev/null
	@$(VENV)/bin/cmake --build $(BENCH_DIR) --target q5_render_bench >/dev/null
	@$(PYTHON_VENV) bench/bench_render.py $(BENCH_DIR)/q5_render_bench

bench-batch: build ## a batch in one process, in two worker processes and resumed
	@$(PYTHON_VENV) bench/bench_batch.py

bench-animation: build ## a sprite of an animation frame against a view of the still model
	@$(PYTHON_VENV) bench/bench_animation.py

bench-atlas: build ## atlas packing: time and density for 10,000 sprites
	@$(PYTHON_VENV) bench/bench_atlas.py

bench-preview: build ## the preview page's size and writing time for 1, 200 and 1,000 models
	@$(PYTHON_VENV) bench/bench_preview.py

bench-dark: build ## what the default colour choices change on dark surfaces
	@$(PYTHON_VENV) bench/dark_pixels.py

bench-cuts: build ## loading models cut along their texels: time and peak memory, hostile cases too
	@$(PYTHON_VENV) bench/bench_cuts.py

bench-startup: build ## start-up: import, --help and a small render, with 1 and all BLAS threads
	@$(PYTHON_VENV) bench/bench_startup.py

bench-wholejob: build ## the whole command against Blender Cycles (bpy) on six models
	@$(PYTHON_VENV) bench/bench_wholejob.py "$$(scripts/bpy_venv.sh)"

soak: build ## resident memory over many frames and Contexts
	@$(PYTHON_VENV) bench/memory_soak.py

demo: build ## render the demo scene into out/demo/ (each dither mode, atlases)
	@$(VENV)/bin/harbane-q5 demo -o out/demo --atlas --export texturepacker,aseprite,godot

# Style and imports (ruff), static types of the package (mypy, strict) and the C++ layout
# (clang-format), all configured in the tree; any finding fails.
lint: venv deps-test ## ruff, mypy and clang-format's check: warning-free
	@$(VENV)/bin/ruff check --quiet python tests tools bench scripts blender
	@$(PYTHON_VENV) -m mypy --no-error-summary
	@clang-format --dry-run --Werror $(CPP_SOURCES)
	@echo "lint: ruff, mypy and clang-format found nothing"

format: deps-test ## lay out the C++ sources with clang-format
	@clang-format -i $(CPP_SOURCES)

clean: ## remove build/, dist/ and the egg-info
	rm -rf build dist *.egg-info
