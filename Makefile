# The two commands of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test bench release

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/bin/velmora-manager

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

# A signed release archive of the application folder (needs the release
# signing key: VKCM_RELEASE_KEY or scripts/make-release.sh --key).
release: build
	@scripts/make-release.sh --build-dir $(BUILD)
