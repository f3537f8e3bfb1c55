# The two commands the README promises: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build build-tests run run-control test bench fuzz sanitize tsan clean screenshots install

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

# The programs, their bundles and the tools they use; no test or benchmark.
build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-tests: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target all marivane_tests

run: build
	@scripts/run

# Marivane Control against an audio server that already runs.
run-control: build
	@$(BUILD_DIR)/bin/marivane-control

test: build-tests
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Installs under PREFIX (default /usr/local), below DESTDIR when it is set
# (a staged install); the uninstaller removes it again.
PREFIX ?= /usr/local
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target all marivane_benches
	@scripts/bench $(BUILD_DIR)

fuzz: deps
	@scripts/install-deps fuzz
	@JOBS=$(JOBS) scripts/fuzz

# Draws the user interface's scenes offscreen into build/screenshots.
screenshots: build-tests
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target marivane-ui-screenshots
	@mkdir -p $(BUILD_DIR)/screenshots
	@QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/bin/marivane-ui-screenshots $(BUILD_DIR)/screenshots
	@cd $(BUILD_DIR) && ctest -L shell -R AcrossProcesses --output-on-failure >/dev/null
	@cd $(BUILD_DIR) && ctest -L updater -R UpdaterAppAcrossProcesses --output-on-failure >/dev/null
	@cd $(BUILD_DIR) && ctest -L essentials -R EssentialsApplication --output-on-failure >/dev/null

# Every test in a tree built with AddressSanitizer and UBSan, and the
# threaded labels in a tree built with ThreadSanitizer; a report anywhere,
# also in an audio-server process a test starts, fails the run.
sanitize: deps
	@scripts/sanitize address build-asan $(JOBS) $(CTEST_ARGS)

tsan: deps
	@scripts/sanitize thread build-tsan $(JOBS) $(CTEST_ARGS)

clean:
	@rm -rf $(BUILD_DIR) build-asan build-tsan
