# Two commands set up everything on a fresh Debian 12 machine:
#   make test   install dependencies, configure, build and run every test
#   make demo   build, start tavrin-sim on loopback and run the example against it
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Test names that exercise threads; ThreadSanitizer runs these.
TSAN_TESTS ?= Thread|Queue|Event|Pool|Timer|Frequen|Concurren|CsqSim|CsqSnapshotSim|ChqSim|CstSim|NewsSim|NewsTimer|StartGate|BarFactorGap
TSAN_TARGETS ?= tests_core tests_session tests_interface tests_requests tests_installer tests_quotes tests_intraday tests_news tests_rbinding

.PHONY: all deps configure build test test-asan test-tsan fuzz-smoke bench bench-smoke demo clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BENCH=OFF"

# The thread tests under ThreadSanitizer.
test-tsan:
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="-DTAVRIN_SANITIZE=thread -DTAVRIN_BENCH=OFF"
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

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
