# make test   bootstrap, build, every C++ and Python test
# make demo   bootstrap, build, and render espeak-ng speech on the generated demo avatar
#             into build/demo/demo.mp4
# make memcheck  the C++ tests of the frame sources, the cursor and the bank
#             track under valgrind (see below)
# make wheel  the package's wheel, native libraries included, into dist/
# make check-install  that wheel in a fresh virtual environment (then with [all]):
#             the demo rendered by `python -m velmora render`, an avatar of each engine
#             kind opened and a live session started, from outside the source tree
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python
CMAKE_FLAGS ?=

.PHONY: test bootstrap build ctest pytest tsan asan memcheck bench clean demo wheel check-install

test: bootstrap build ctest pytest

bootstrap:
	scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest: build
	LE_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -q tests

# Sanitizer builds of the C++ tests and fuzz replays (not part of `make test`;
# .ci/run runs them). Any report fails its test. The utterance engine's soak
# makes 1000 barge-ins there (50 in `make test`).
asan:
	LSAN_OPTIONS=suppressions=$(abspath scripts/lsan.supp) UBSAN_OPTIONS=print_stacktrace=1 LE_SOAK_INTERRUPTS=1000 \
	  $(MAKE) build ctest BUILD=build-asan CMAKE_FLAGS="-DLE_SANITIZE=address -DLE_BUILD_BENCH=OFF"
tsan:
	TSAN_OPTIONS=suppressions=$(abspath scripts/tsan.supp) LE_SOAK_INTERRUPTS=1000 \
	  $(MAKE) build ctest BUILD=build-tsan CMAKE_FLAGS="-DLE_SANITIZE=thread -DLE_BUILD_BENCH=OFF"

# valgrind's memcheck over the plain build's test programs of the code that
# hands buffers to FFmpeg: the frame sources and the cursor (le_bundle_tests)
# and the bank track (le_tessera_tests), two at a time (not part of
# `make test`; .ci/run runs it). It sees what the sanitizers cannot: a write
# by a system library (libswscale, libavcodec, ONNX Runtime) into a buffer of
# ours. Any invalid read or write, any other error but ONNX Runtime's own
# notes (scripts/valgrind.supp) and any failed test fail it. valgrind comes
# from scripts/bootstrap.
MEMCHECK_TESTS := le_bundle_tests le_tessera_tests
VALGRIND := valgrind -q --error-exitcode=99 --leak-check=no --num-callers=30 \
  --suppressions=$(abspath scripts/valgrind.supp)

memcheck: build
	ctest --test-dir $(BUILD) -R '^fixtures_generate$$' --output-on-failure
	$(MAKE) --no-print-directory -j 2 --output-sync=target $(MEMCHECK_TESTS:%=memcheck-%)

memcheck-%:
	LE_FIXTURE_DIR=$(abspath $(BUILD))/fixtures ORT_DISABLE_TELEMETRY=1 \
	  $(VALGRIND) $(BUILD)/engine/light/cpu/$* --gtest_brief=1

# The demo avatar (a drawn face, generated) speaks a sentence from espeak-ng
# into $(DEMO)/demo.mp4, rendered by `python -m velmora render` from the
# packed avatar with the library of this build tree. The generator runs
# ONNX Runtime with its telemetry off, and espeak-ng, which starts an audio
# client even to write a file, gets a runtime folder of its own, removed
# after, so the demo leaves nothing in TMPDIR or ~ (its cache is $(DEMO)/cache).
DEMO := $(BUILD)/demo
DEMO_SENTENCE := Hello! I am a talking avatar, drawn by a few lines of code. My mouth opens when I speak, and it closes when I pause.

demo: bootstrap build
	rm -rf $(DEMO)/avatar $(DEMO)/avatar.imx $(DEMO)/models $(DEMO)/cache
	ORT_DISABLE_TELEMETRY=1 $(PY) -m tests.fixtures.light_bundle $(DEMO)/avatar --demo --imx
	d=$$(mktemp -d) && XDG_RUNTIME_DIR=$$d espeak-ng -w $(DEMO)/speech.wav "$(DEMO_SENTENCE)"; s=$$?; rm -rf "$$d"; exit $$s
	env -u W2V_ONNX -u LE_A2X_W2V_WIN_ONNX -u LE_A2X_W2V_HEAD_ONNX -u VELMORA_W2V_ONNX \
	  VELMORA_CACHE_DIR=$(abspath $(DEMO))/cache VELMORA_MODELS_ROOT=$(abspath $(DEMO))/models \
	  LE_BUILD_DIR=$(abspath $(BUILD)) \
	  $(PY) -m velmora render $(DEMO)/avatar.imx $(DEMO)/speech.wav -o $(DEMO)/demo.mp4

# Built with this tree's Python and scikit-build-core (no download), in
# build/<wheel tag>, through ccache like every other tree: with the compilers
# CMake picks for `make build` (scikit-build-core would take Python's gcc/g++
# by name), so the objects of that build are reused.
wheel: bootstrap
	rm -f dist/velmora-*.whl
	CC=cc CXX=c++ CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-deps --no-build-isolation --disable-pip-version-check -q -w dist .

check-install:
	JOBS=$(JOBS) scripts/check-install

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@for p in bench/*.py; do echo "== $$p"; LE_BUILD_DIR=$(abspath $(BUILD)) $(PY) $$p; done

clean:
	rm -rf $(BUILD) build-asan build-tsan
