# Everything starts here on a fresh Debian 12 machine.
.PHONY: all deps build test windows windows-test fuzz fuzz-smoke demo run bench soak clean

JOBS ?= $(shell nproc)

# Each target installs the Debian packages it needs and no more (the demo does
# not need the Windows cross toolchain, Wine or NSIS).
DEPS = bash scripts/install-deps

all: build

# Everything any target needs.
deps:
	$(DEPS) all

build:
	$(DEPS) build
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# Warnings as errors, ASan + UBSan, every test; then a short fuzzing pass.
test:
	$(DEPS) test
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS) --timeout 600
	$(MAKE) windows-test
	$(MAKE) fuzz-smoke

# The Windows installer, cross-built with MinGW-w64: build/windows/yantu-import-setup-<version>.exe.
# The native dependencies are built once from Debian's source packages into a
# cache outside the checkout (scripts/windows-deps).
windows:
	$(DEPS) windows
	prefixes=$$(bash scripts/windows-deps | tail -1) && cmake --preset windows -DYANTU_WINDOWS_PREFIXES="$$prefixes"
	cmake --build --preset windows -j $(JOBS)

# The Windows build's tests and the checks of the built programs, under Wine.
# The Linux CLI imports the same archive as the reference of the byte-for-byte check.
windows-test: windows
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS) --target yantu-import-cli
	YANTU_NATIVE_CLI=$(CURDIR)/build/ci/src/cli/yantu-import-cli \
	  ctest --preset windows -j $(JOBS) --timeout 600

# A few seconds per fuzzer: catches regressions without holding CI up.
fuzz-smoke:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	YANTU_FUZZ_SECONDS=$${YANTU_FUZZ_SECONDS:-15} ctest --preset fuzz -L fuzz

# Long fuzzing, not part of make test.
fuzz:
	$(DEPS) fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	YANTU_FUZZ_SECONDS=$${YANTU_FUZZ_SECONDS:-600} ctest --preset fuzz -L fuzz

demo:
	$(DEPS) demo
	bash scripts/demo

run:
	$(DEPS) run
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target yantu-import
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display available: the window needs one. Try 'make demo' for the headless import."; \
	  exit 1; \
	fi
	./build/release/src/app/yantu-import

bench:
	$(DEPS) bench
	bash bench/run

# Hundreds of imports through a faltering server (tests/soak/soak.py): each seed's
# archive, three faults drawn from it, what Dovecot holds judged message by message.
# Its own Dovecot, beside the one CTest starts, so both can run at once.
SOAK_DOVECOT = build/ci/test-env/soak/dovecot
SOAK_RUNS ?= --seeds 1..300 --seeds 1..100@64
soak:
	$(DEPS) demo
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS) --target yantu-import-cli
	trap 'scripts/test-server stop $(SOAK_DOVECOT)' EXIT; trap 'exit 130' INT TERM; \
	YANTU_TEST_CA_DIR=$(CURDIR)/build/ci/test-env/ca scripts/test-server start $(SOAK_DOVECOT) && \
	python3 tests/soak/soak.py --cli build/ci/src/cli/yantu-import-cli --env $(SOAK_DOVECOT)/env \
	  --work build/ci/test-env/soak/runs \
	  $(SOAK_RUNS)

clean:
	rm -rf build
