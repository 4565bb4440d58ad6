# Two entry points: `make run` builds and starts the server with its defaults; `make test` builds and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= 2
CMAKE_ARGS ?=

.PHONY: deps configure build build-asan run test test-quick clean

deps:
	@timeout --foreground 1800 bash scripts/install-deps.sh

configure: deps
	@bash scripts/stage.sh "configure" 600 cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_WERROR=ON $(CMAKE_ARGS)

build: configure
	@bash scripts/stage.sh "build" 1800 cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	@bash scripts/stage.sh "configure (sanitizers)" 600 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGW_WERROR=ON -DGW_SANITIZE=ON -DGW_BUILD_BENCH=OFF $(CMAKE_ARGS)
	@bash scripts/stage.sh "build (sanitizers)" 1800 cmake --build $(ASAN_BUILD) -j$(JOBS)

# Runs in the foreground with its defaults (port 843); with no display it runs headless.
# Builds only the CMake target run-deps: the program and what it needs to run, no tests.
run: configure
	@bash scripts/stage.sh "build (what running needs)" 1800 cmake --build $(BUILD) -j$(JOBS) --target run-deps
	./$(BUILD)/gatewarden

test: build build-asan
	@bash scripts/run-tests.sh $(BUILD) $(ASAN_BUILD)

# The normal build's tests only, for a quick loop while developing.
test-quick: build
	@bash scripts/stage.sh "tests" 1200 ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
