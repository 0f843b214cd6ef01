# Thin front end to CMake. `make check` builds with g++ unless CXX says else.
#
# The tool builds in $(BUILD) as a release build without the tests, so that
# building, running, installing and packaging need only CMake and a C++
# compiler. The suite builds in a directory of its own, with debug
# information. Every target configures again with the settings below, so a
# setting given to a later make reaches CMake; nothing is redone when none
# changed.
BUILD  ?= build
TEST_BUILD ?= $(BUILD)-test
CXX    ?= g++
CC     ?= gcc
WERROR ?= OFF
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SANITIZE ?= OFF
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 600
# Any sanitizer report ends the program with a status no test expects.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:exitcode=97 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=97
VALGRIND = valgrind --error-exitcode=99 --leak-check=full -q

# $(call configure,DIR,EXTRA): configures DIR with the current settings.
configure = cmake -S . -B $(1) -DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_C_COMPILER=$(CC) \
	      -DPROTOSIFT_WERROR=$(WERROR) -DPROTOSIFT_SANITIZE=$(SANITIZE) $(2)

.PHONY: all demo check check-clang check-plain check-asan test-build valgrind fuzz fuzz-build \
	install package bench clean

all:
	$(call configure,$(BUILD),-DPROTOSIFT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)

PREFIX  ?= /usr/local
DESTDIR ?=

# The tool, its manual page and its CMake package, under $(DESTDIR)$(PREFIX);
# the binary is stripped, as a distribution ships it.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian package: $(BUILD)/protosift_<version>_<arch>.deb.
package: all
	cmake --build $(BUILD) --target package

# The tool on the bundled examples; the header goes to the build directory.
demo: all
	cd examples && $(abspath $(BUILD))/protosift -f$(abspath $(BUILD))/protos.h protos.in '*.c'
	@echo "--- $(BUILD)/protos.h:"
	@cat $(BUILD)/protos.h

# The suite as built, then again built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a directory of its own. The tests of what
# ships (label ship: the manual page, the package and the projects built
# with CMake, Make and Meson) see neither the sanitizers nor the workers:
# they run once, in the first pass of the plain suite.
check: check-plain
	$(MAKE) check-asan

test-build:
	$(call configure,$(TEST_BUILD),-DPROTOSIFT_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The suite runs twice: as the tool reads by default (on the walk's own
# thread for the small trees of most tests), and with every walk read
# ahead by four workers. SHIP=OFF leaves the tests of what ships out of
# the first pass too.
SHIP ?= ON
NO_SHIP = -LE '^ship$$'
ship_filter = $(if $(filter ON,$(SHIP)),,$(NO_SHIP))
check-plain: test-build
	$(SAN_ENV) ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) $(ship_filter)
	$(SAN_ENV) PROTOSIFT_WORKERS=4 ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) $(NO_SHIP)

check-asan:
	$(MAKE) check-plain TEST_BUILD=$(BUILD)-asan SANITIZE=ON SHIP=OFF

# The same suite built with clang in a directory of its own.
check-clang:
	$(MAKE) check-plain TEST_BUILD=build-clang CXX=clang++ CC=clang

# The suite with every run of the program under memcheck; the tests of
# what ships run no program through it.
valgrind: test-build
	PROTOSIFT_TEST_WRAPPER="$(VALGRIND)" ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) $(NO_SHIP)

# The read-ahead's threads under ThreadSanitizer, in a build directory of
# its own, every walk read ahead by four workers. Left out: the tests of
# signals and of runs killed or forked mid-walk (Trust, Faults), since
# TSan's runtime neither survives a fork of a threaded program nor lets a
# signal land where the test aims it, and those of what ships, which run
# no thread of the tool's.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= ReadAhead|Walk\.|Markers|Layout|Headings|ResponseFiles|Destination|Options|KeptListing
TSAN_LEFT_OUT ?= ^(Trust|Faults)\.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=98:second_deadlock_stack=1
.PHONY: check-tsan
check-tsan:
	$(call configure,$(TSAN_BUILD),-DPROTOSIFT_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROTOSIFT_TSAN=ON -DPROTOSIFT_SANITIZE=OFF)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(TSAN_ENV) PROTOSIFT_WORKERS=4 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R '$(TSAN_TESTS)' -E '$(TSAN_LEFT_OUT)' $(NO_SHIP)

# libFuzzer targets, built with clang; each runs FUZZ_TIME seconds.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	      -DPROTOSIFT_WERROR=$(WERROR) -DPROTOSIFT_FUZZ=ON -DPROTOSIFT_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# Speed and memory against grep, ripgrep and cat on a corpus made from
# /usr/include, with the output checked byte for byte; see bench/run.sh.
bench: all
	bash bench/tools.sh
	cmake $(BUILD) > /dev/null
	cmake --build $(BUILD) --target bench_timed reader_bench -j $(JOBS)
	bash bench/run.sh $(BUILD)/protosift $(BUILD)/bench/bench_timed $(BUILD)/bench/reader_bench

clean:
	rm -rf build build-*

# ---- Other hosts: the portable POSIX layer and the Windows build ----------
# Each has a build directory of its own, configured here in full.
PORTABLE_BUILD ?= build-portable

.PHONY: check-portable
# The suite with every POSIX fallback taken, as the BSDs and macOS take them;
# the tests of what ships run in make check.
check-portable:
	cmake -S . -B $(PORTABLE_BUILD) -DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_C_COMPILER=$(CC) \
	      -DPROTOSIFT_WERROR=$(WERROR) -DPROTOSIFT_TESTS=ON -DPROTOSIFT_PORTABLE_POSIX=ON
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(JOBS) $(NO_SHIP)
	$(SAN_ENV) PROTOSIFT_WORKERS=4 ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(JOBS) $(NO_SHIP)

# The Windows build: a static protosift.exe made with MinGW-w64. Its suite
# runs under Wine, in a prefix of its own, with one Wine server kept up for
# the whole run since a fresh start costs seconds per process.
WINDOWS_BUILD ?= build-windows
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

# The suite compares the bundled examples' headers with the native build's.
windows_configure = cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DPROTOSIFT_WERROR=$(WERROR) \
	      -DPROTOSIFT_NATIVE_BINARY=$(abspath $(TEST_BUILD))/protosift $(1)

.PHONY: windows check-windows install-windows
windows:
	$(call windows_configure,-DPROTOSIFT_TESTS=OFF)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)  # the program and the compressed manual page it installs

# protosift.exe and what goes with it, under $(DESTDIR)$(PREFIX) as on Linux.
install-windows: windows
	DESTDIR="$(DESTDIR)" cmake --install $(WINDOWS_BUILD) --prefix "$(PREFIX)" --strip

check-windows:
	$(call windows_configure,-DPROTOSIFT_TESTS=ON)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	mkdir -p $(WINDOWS_BUILD)/wine
	$(WINE_ENV) wineserver -p || true  # one may be up already
	@# Wine's own services start with the first program and would hold
	@# the output pipe of whichever test started them.
	$(WINE_ENV) wineboot >/dev/null 2>&1
	@# \\localhost\c$$, for the tests of shares: Wine finds a share under dosdevices/unc.
	mkdir -p $(WINDOWS_BUILD)/wine/dosdevices/unc/localhost
	ln -sfn ../../c: '$(WINDOWS_BUILD)/wine/dosdevices/unc/localhost/c$$'
	$(WINE_ENV) ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS); \
	  status=$$?; $(WINE_ENV) wineserver -k || true; exit $$status
