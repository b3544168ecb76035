# Two commands set up everything on a fresh Debian 12 machine:
#   make test   install dependencies, configure, build and run every test
#   make demo   build, start tavrin-sim on loopback and run the example against it
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-whole test-asan test-tsan fuzz-smoke bench bench-smoke demo clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test program once more, whole in one process (ctest starts one process per test): a test
# that depends on what an earlier one left behind fails here.
test-whole: build
	./scripts/run-tests-whole.sh $(BUILD) $(JOBS)

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer, each program whole in one process:
# a sanitized process takes long to start and end, and one per test took three times as long.
# (`cd build-asan && ctest` runs them one test a process.)
test-asan:
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="-DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BENCH=OFF"
	./scripts/run-tests-whole.sh build-asan $(JOBS)

# Every test program that starts a thread or a simulator (CTest label `threads`) under
# ThreadSanitizer, each whole in one process as above.
test-tsan:
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="-DTAVRIN_SANITIZE=thread -DTAVRIN_BENCH=OFF"
	cmake --build build-tsan -j $(JOBS) --target tavrin_tests
	./scripts/run-tests-whole.sh build-tsan $(JOBS) threads

# Every libFuzzer target (clang, ASan+UBSan) for a fixed number of runs.
fuzz-smoke: deps
	./scripts/fuzz-smoke.sh

bench: build
	./scripts/run-benchmarks.sh $(BUILD)

# One short pass of every benchmark, so that they keep building and running.
bench-smoke: build
	./scripts/run-benchmarks.sh $(BUILD) --smoke

demo: build
	./scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan
