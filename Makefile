# make run: set up, build and start the program.
# make test: set up, build with sanitizers and run every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan

.PHONY: setup release asan test run bench clean e2e e2e-build

setup:
	@bash scripts/setup

release: setup
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

asan: setup
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNO_SANITIZE=ON -DPELNO_BENCH=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

test: asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory e2e

# End-to-end: the real program (a test build that accepts WebDriver
# automation) under a virtual X session, driven through WebKitWebDriver.
E2E := build/e2e
E2E_DISPLAY ?= :99
e2e-build: setup
	@if $(MAKE) -n pages >/dev/null 2>&1; then $(MAKE) --no-print-directory pages; fi
	@cmake -S . -B $(E2E) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_TESTS=OFF -DPELNO_BENCH=OFF -DPELNO_E2E=ON >/dev/null
	@cmake --build $(E2E) -j $(JOBS) --target pelno-desktop

e2e: e2e-build
	@PELNO_DESKTOP_BIN=$(CURDIR)/$(E2E)/pelno-desktop bash scripts/xvfb-session --display $(E2E_DISPLAY) -- \
		bash -c 'cd e2e && node --test --test-concurrency=1 tests/'

run: release
	@if $(MAKE) -n pages >/dev/null 2>&1; then $(MAKE) --no-print-directory pages; fi
	@cmake --build $(RELEASE) -j $(JOBS)
	@bash scripts/run $(RELEASE)

bench: release
	@for b in $(RELEASE)/bench/bench_*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build
