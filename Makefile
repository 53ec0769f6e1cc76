# make test   bootstrap, build, every C++ and Python test
# make demo   render speech to an MP4 on the built-in synthetic avatar
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python
CMAKE_FLAGS ?=

.PHONY: test bootstrap build ctest pytest tsan asan bench clean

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
# .ci/run runs them). Any report fails its test.
asan:
	LSAN_OPTIONS=suppressions=$(abspath scripts/lsan.supp) UBSAN_OPTIONS=print_stacktrace=1 \
	  $(MAKE) build ctest BUILD=build-asan CMAKE_FLAGS="-DLE_SANITIZE=address -DLE_BUILD_BENCH=OFF"
tsan:
	TSAN_OPTIONS=suppressions=$(abspath scripts/tsan.supp) \
	  $(MAKE) build ctest BUILD=build-tsan CMAKE_FLAGS="-DLE_SANITIZE=thread -DLE_BUILD_BENCH=OFF"

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@for p in bench/*.py; do echo "== $$p"; LE_BUILD_DIR=$(abspath $(BUILD)) $(PY) $$p; done

clean:
	rm -rf $(BUILD) build-asan build-tsan
