# Orlith developer entry points. `make demo` and `make test` install what they need first.
SANITIZE ?= 0
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DORLITH_SANITIZE=ON
else
BUILD ?= build
endif
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test demo bench bench-e2e format check-format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: unit, integration, interop, fuzz and e2e labels. Pass CTEST_ARGS="-L unit" to narrow it.
test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS) $(CTEST_ARGS)

# A real session on this machine: orlith-signal, a host desktop and a viewer (see scripts/demo).
demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

# Glass-to-glass latency of whole sessions with the bench scene, on all cores and on two.
bench-e2e: build
	scripts/bench-e2e $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan
