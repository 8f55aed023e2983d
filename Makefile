# make        build (the test build: environment seams compiled in)
# make test   build and run every test (CTest): all but those labelled
#             "alone" side by side, then those one at a time, nothing beside
# make release       the production build: no environment seams
# make test-release  build it and run the suite that shows it ignores them
#                    (as root; SEAMS_SKIP=root, or test names, skips those that need it)
# make run    run the main job on its embedded defaults
# make bench  run the benchmarks against their anchors (bench/)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps build test test-parallel test-alone build-asan test-asan build-fuzz fuzz release test-release bench run clean format

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The two stages of make test; each may be run by itself. Most entries of
# the first wait on sockets, timers and children: at one slot a processor
# the processors were busy 60 % of the stage, at 1.6 they are kept busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 8 / 5 )))
CTEST_PARALLEL = ctest -j $(TEST_JOBS) --output-on-failure --no-tests=error -LE alone
CTEST_ALONE = ctest --output-on-failure --no-tests=error -L alone

test: build
	cd $(BUILD) && rc=0 && { $(CTEST_PARALLEL) || rc=1; } && { $(CTEST_ALONE) || rc=1; } && exit $$rc

test-parallel: build
	cd $(BUILD) && $(CTEST_PARALLEL)

test-alone: build
	cd $(BUILD) && $(CTEST_ALONE)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DQUARN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure --no-tests=error -LE slow

# Fuzz targets against libFuzzer (clang), each run briefly.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DQUARN_SANITIZE=ON -DQUARN_LIBFUZZER=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	cd $(FUZZ_BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error -L fuzz
	@grep -h "covered edges" $(FUZZ_BUILD)/Testing/Temporary/LastTest.log | sort

# The production build: every deliverable with the test seams compiled out.
release: deps
	cmake -S . -B $(RELEASE_BUILD) -DQUARN_TEST_HOOKS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target release

test-release: release
	cd $(RELEASE_BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error -L production

# Benchmarks against their anchors (bench/README.md); never part of make test.
bench:
	@scripts/install-deps scripts/bench-deps.txt
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run-all $(BENCH_BUILD)

run: build
	@scripts/run-main $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(RELEASE_BUILD)

format:
	git ls-files '*.cc' '*.h' '*.c' | xargs clang-format -i
