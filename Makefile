# make run    build optimized and start tarnod on ./data (DATA=dir to change)
# make test   build with sanitizers and run every test, then the fuzz targets;
#             also checks that make run's build is free of warnings, starts
#             and serves (scripts/check-run)
# make bench  build the benchmarks (into build/bench/bench/)
# make tsan   build with ThreadSanitizer into build/tsan and run the tests
#             labelled concurrency there, failing on any report; TESTS=<regex>
#             runs those tests instead (make tsan TESTS=kernel_)
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
DATA  ?= $(CURDIR)/data
FUZZ_SECONDS ?= 20

CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all deps run build-release check-run test build-test tsan bench fuzz fuzz-build fuzz-run fuzz-long clean

all: build-release

deps:
	@scripts/install-deps

build-release: deps
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTARNO_TESTS=OFF >/dev/null
	@cmake --build build/release --target tarnod -j $(JOBS)

run: build-release
	TARNO_DATA_DIR="$(DATA)" build/release/daemon/tarnod

build-test: deps
	@cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARNO_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# The release build as make run makes it: no warning, starts, answers hello,
# stops on SIGTERM.
check-run: deps
	@JOBS=$(JOBS) scripts/check-run

# The test build and the tests, then check-run, then the fuzz targets; the
# release and fuzz builds are made beside them (scripts/run-tests).
test: deps
	@JOBS=$(JOBS) scripts/run-tests

# ThreadSanitizer over the concurrency entries, as CI runs it after make test
# (scripts/run-tsan).
tsan: deps
	@JOBS=$(JOBS) TESTS='$(TESTS)' scripts/run-tsan

# Fuzz targets need clang's libFuzzer; they are skipped where clang-16 is absent.
fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run

fuzz-build: deps
	@if command -v clang++-16 >/dev/null; then \
	  cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARNO_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null && \
	  cmake --build build/fuzz -j $(JOBS) --target $(or $(FUZZ_TARGETS),fuzz_targets) $(if $(LOAD),-- -l $(LOAD)); \
	else echo "fuzz: clang++-16 not found, fuzz targets skipped"; fi

fuzz-run:
	@if command -v clang++-16 >/dev/null; then \
	  FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run-all build/fuzz/fuzz; fi

# Longer runs: make fuzz-long FUZZ_SECONDS=1800 FUZZ_TARGETS="a_fuzz b_fuzz"
# runs each chosen target (default: all) for FUZZ_SECONDS (default 1800 here),
# FUZZ_PARALLEL at once (default: as the machine's cores and memory allow),
# with FUZZ_JOBS processes each (default 1) of at most FUZZ_RSS_MB each
# (default 2048 here, libFuzzer's own); corpora, findings and logs stay in
# build/fuzz-long/<target>/.
fuzz-long: fuzz-build
	FUZZ_SECONDS=$(if $(filter file,$(origin FUZZ_SECONDS)),1800,$(FUZZ_SECONDS)) FUZZ_TARGETS="$(FUZZ_TARGETS)" FUZZ_PARALLEL=$(FUZZ_PARALLEL) \
	  FUZZ_JOBS=$(or $(FUZZ_JOBS),1) FUZZ_RSS_MB=$(or $(FUZZ_RSS_MB),2048) FUZZ_KEEP=build/fuzz-long fuzz/run-all build/fuzz/fuzz

# Benchmarks are optimized builds that may use the test fixtures (peers).
bench: deps
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTARNO_BENCH=ON >/dev/null
	@cmake --build build/bench --target benchmarks -j $(JOBS)
	@echo "benchmarks are in build/bench/bench/"

clean:
	rm -rf build
