# Front door: `make` builds, `make run` starts the program in a register
# directory, `make test` builds and runs every test (plain and sanitized),
# `make bench` times the operations on a large register.

REGISTER ?= register
BUILD    := build
ASAN     := build-asan
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)

MAKEFLAGS += --no-print-directory

PROGRAMS := prisoner-record prisoner-record-passwd prisoner-record-admin

.PHONY: all packages test-packages configure programs build register-directory run test test-plain \
        test-sanitized bench clean

all: programs

# The Debian packages, installed when missing (as root; otherwise it names
# the command to run), from the one table in scripts/packages: what building
# and running need, and for the tests and the benchmark what they need too.
packages:
	@scripts/ensure-packages.sh build

test-packages:
	@scripts/ensure-packages.sh build test

configure: packages
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The three programs only: what `make` and `make run` need.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# Everything: the programs, their manual pages, the tests and the benchmark.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The register directory, when absent, is made readable and writable by
# its owner only: another user who may write to it could put files of
# their own in place of the register's, and one who may open it could
# hold its session lock.
register-directory:
	@[ -d "$(REGISTER)" ] || mkdir -p -m 0700 "$(REGISTER)"

run: programs register-directory
	@if [ ! -e "$(REGISTER)/login.conf" ]; then \
	  echo "No login is set for this register yet; set it now."; \
	  cd "$(REGISTER)" && "$(abspath $(BUILD))/prisoner-record-passwd" || exit 1; \
	fi
	@cd "$(REGISTER)" && exec "$(abspath $(BUILD))/prisoner-record"

# `make install PREFIX=...` (default /usr/local; DESTDIR is honoured too)
# and `make package`, which leaves the Debian package in build/.
PREFIX ?= /usr/local
.PHONY: install package

install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	@cd $(BUILD) && cpack -G DEB

test: test-plain test-sanitized

# The tests' packages come first, so that configuring finds GoogleTest; a
# build configured without it has no tests, which ctest takes as a failure.
# Each pass ends with its ten slowest tests (scripts/run-tests.sh).
test-plain: test-packages
	@$(MAKE) build
	@scripts/run-tests.sh $(BUILD) $(JOBS)

test-sanitized: test-packages
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DPRISONER_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@scripts/run-tests.sh $(ASAN) $(JOBS)

# Times the operations on a large register (bench/README.md), e.g.
# `make bench BENCH_OPTIONS="-n 200000 -r 3"`.
bench: test-packages configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS) prisoner-record-make-register \
	  prisoner-record-answer-time
	@bench/run.sh -b $(BUILD) $(BENCH_OPTIONS)

# Fuzzes the input readers and the login settings side by side for
# FUZZ_SECONDS, keeping what is found in build/fuzz (fuzz/run.sh); `make
# test` runs them briefly. `fuzz/run.sh merge build/fuzz` keeps the new
# inputs in the checked-in corpus.
FUZZ_SECONDS ?= 600
.PHONY: fuzz
fuzz:
	@fuzz/run.sh build $(BUILD)/fuzz
	@fuzz/run.sh long $(BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN)
