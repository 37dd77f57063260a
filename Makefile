# The two commands of README.md, plus the pieces they are made of.
BUILD_DIR ?= build
CONFIG ?= config.yaml
JOBS ?= $(shell nproc)

.PHONY: all deps build run test package clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)/parcelry $(CONFIG)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The Debian package, from a Release build of the service alone (no tests) in a build
# directory of its own: $(PACKAGE_DIR)/parcelry_<version>-1_<arch>.deb.
PACKAGE_DIR ?= build-package
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELRY_TESTS=OFF
	cmake --build $(PACKAGE_DIR) --target parcelry -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_DIR)
