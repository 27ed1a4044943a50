# Everything starts here on a fresh Debian 12 machine.
.PHONY: all deps build test fuzz fuzz-smoke demo run bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# Warnings as errors, ASan + UBSan, every test; then a short fuzzing pass.
test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS) --timeout 600
	$(MAKE) fuzz-smoke

# A few seconds per fuzzer: catches regressions without holding CI up.
fuzz-smoke:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	YANTU_FUZZ_SECONDS=$${YANTU_FUZZ_SECONDS:-15} ctest --preset fuzz -L fuzz

# Long fuzzing, not part of make test.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	YANTU_FUZZ_SECONDS=$${YANTU_FUZZ_SECONDS:-600} ctest --preset fuzz -L fuzz

demo: deps
	bash scripts/demo

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target yantu-import
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display available: the window needs one. Try 'make demo' for the headless import."; \
	  exit 1; \
	fi
	./build/release/src/app/yantu-import

bench: deps
	bash bench/run

clean:
	rm -rf build
