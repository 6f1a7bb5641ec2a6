# The two commands of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test stress bench release tsan demo display

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# The window needs a desktop session: said at once, before any building.
display:
	@[ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ] || \
	  { echo "make $(firstword $(MAKECMDGOALS)): needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set)" >&2; exit 1; }

run: display build
	@$(BUILD)/bin/velmora-manager

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The C++ suites again and again to make a flaky test show before landing:
# STRESS_COPIES copies of each at once, each repeating its tests
# STRESS_REPEAT times shuffled, beside STRESS_LOAD busy processes
# (STRESS_ONLY: a ctest -R pattern of suites). It asserts nothing new.
STRESS_COPIES ?= 4
STRESS_REPEAT ?= 5
STRESS_LOAD ?= $(JOBS)
stress: build
	@scripts/stress.sh $(BUILD) $(STRESS_COPIES) $(STRESS_REPEAT) $(STRESS_LOAD) "$(STRESS_ONLY)"

# The test build against the fake store with the demo catalogue, in a
# throwaway folder; prints the demo accounts. Closing the window ends it.
demo: display build
	@scripts/demo.sh $(BUILD)

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

# A signed release archive of the application folder (needs the release
# signing key: VKCM_RELEASE_KEY or scripts/make-release.sh --key).
release: build
	@scripts/make-release.sh --build-dir $(BUILD)

# The concurrency-heavy suites under ThreadSanitizer, repeated.
TSAN_BUILD ?= build-tsan
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVKCM_BUILD_UI=OFF -DVKCM_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" -DCMAKE_C_FLAGS="-fsanitize=thread" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_lib test_db test_download test_orchestrate
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/bin/test_lib --gtest_repeat=3
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/bin/test_db --gtest_filter='*Concurren*'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/bin/test_download
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/bin/test_orchestrate --gtest_repeat=3
