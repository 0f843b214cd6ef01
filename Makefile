# Thin front end to CMake. `make check` builds with g++ unless CXX says else.
BUILD  ?= build
CXX    ?= g++
CC     ?= gcc
WERROR ?= OFF
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo check check-clang install clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_C_COMPILER=$(CC) \
	      -DPROTOSIFT_WERROR=$(WERROR)

demo: all
	@echo "protosift built as $(BUILD)/protosift"

check: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite built with clang in a directory of its own.
check-clang:
	$(MAKE) check BUILD=build-clang CXX=clang++ CC=clang

clean:
	rm -rf build build-*
