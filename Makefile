# make run: set up, build and start the program.
# make test: set up, build with sanitizers and run every test stage (ASan,
# TSan, lint, pages unit, pages browser, end to end), each even when one before it
# failed, then print a table of all stages; non-zero when any failed.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan

.PHONY: setup release program asan tsan test run bench clean pages pages-test e2e e2e-build \
	asan-stage tsan-stage lint-stage pages-unit-stage pages-browser-stage e2e-stage

setup:
	@bash scripts/setup

release: pages
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_TESTS=OFF -DPELNO_BENCH=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# What `make run` starts and nothing else (no benchmarks, no test application).
program: pages
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_TESTS=OFF -DPELNO_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target pelno-desktop

asan: setup
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNO_SANITIZE=ON -DPELNO_BENCH=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

# The thread sanitizer build.
tsan: setup
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNO_TSAN=ON -DPELNO_BENCH=OFF >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)

test:
	@bash scripts/test-all $(JOBS)

# The stages of `make test` (scripts/test-all runs each one): `make asan` and
# `make tsan` build a sanitizer tree, `make asan-stage` and `make
# tsan-stage` build it and run its tests.
asan-stage: asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
# Tests labelled no_tsan (pointless or too slow there) are left out.
tsan-stage: tsan
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -LE no_tsan
# Lint: ESLint and Prettier's check over web/ and e2e/ (web's tools; e2e has
# no packages of its own). One checker a line.
lint-stage: pages
	@cd $(WEB) && npm run --silent lint
	@git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format --dry-run --Werror
pages-unit-stage: pages
	@cd $(WEB) && npm test --silent
pages-browser-stage: pages
	@cd $(WEB) && npm run --silent test:browser
e2e-stage: e2e

# End-to-end: the real program (a test build that accepts WebDriver
# automation) under a virtual X session, driven through WebKitWebDriver.
E2E := build/e2e
# The X server picks a free display number unless one is given.
E2E_DISPLAY ?= auto
e2e-build: pages
	@cmake -S . -B $(E2E) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_TESTS=OFF -DPELNO_BENCH=OFF -DPELNO_E2E=ON >/dev/null
	@cmake --build $(E2E) -j $(JOBS) --target pelno-desktop

e2e: e2e-build
	@PELNO_DESKTOP_BIN=$(CURDIR)/$(E2E)/pelno-desktop bash scripts/xvfb-session --display $(E2E_DISPLAY) -- \
		bash -c 'cd e2e && node --test --test-concurrency=1 tests/'

run: program
	@bash scripts/run $(RELEASE)

bench: release
	@for b in $(RELEASE)/bench/bench_*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build

# Pages: install the locked npm packages when needed, then build web/ into dist/.
WEB := web
pages: setup
	@if [ ! -f $(WEB)/node_modules/.pelno-lock ] || ! cmp -s $(WEB)/package-lock.json $(WEB)/node_modules/.pelno-lock; then \
		(cd $(WEB) && npm ci --no-audit --no-fund) && cp $(WEB)/package-lock.json $(WEB)/node_modules/.pelno-lock; \
	fi
	@cd $(WEB) && npm run --silent build

# Page unit tests (Vitest) and browser tests of the built pages (headless Chromium).
pages-test: pages-unit-stage pages-browser-stage
