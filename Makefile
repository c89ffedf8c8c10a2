# make run   set up (once), build, start the application
# make test  set up (once), build, run every test suite
# make build set up (once), build only
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CTEST_OUTPUT_ON_FAILURE := 1

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/scribolant

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --timeout 600
	@if [ -f ui/package.json ]; then $(MAKE) --no-print-directory test-ui; fi

# The page's browser tests and its walks in the real window (on virtual
# screens, through WebKitWebDriver) start the executables of this build
# folder. Where
# the machine allows a network namespace of their own, they run in one, so
# that the language-model server they start meets no other user of its port.
PRIVATE_NETWORK := $(shell sh tests/support/in_private_network.sh true >/dev/null 2>&1 && echo "sh $(abspath tests/support/in_private_network.sh)")
test-ui:
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" $(PRIVATE_NETWORK) npm test

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done
	$(BUILD_DIR)/bench/transport/hostile_load
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/storage.bench.ts
	cd ui && npx vite-node bench/exports.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/handoff.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/windowHandoff.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/import.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/playback.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/windowStore.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/windowImport.bench.ts
	cd ui && SCRIBOLANT_BUILD_DIR="$(abspath $(BUILD_DIR))" npx vite-node bench/backup.bench.ts

clean:
	rm -rf $(BUILD_DIR)
