# Convenience wrapper around CMake and CTest: `make test` is what CI runs.
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
# as root each end-to-end file runs in network and mount namespaces of its
# own (tests/e2e/run.py), so they run side by side: one a core, and at
# least 4, since most of them wait on real-time pace (more than that on
# two cores starves the files that run the station under valgrind or a
# sanitizer, for nearly no time saved);
# as another user they queue on the harness's lock on UDP port 21234, two
# at a time
CTEST_JOBS ?= $(shell [ "$$(id -u)" = 0 ] && { n=$$(nproc); [ $$n -lt 4 ] && n=4; echo $$n; } || echo 2)
# more for ctest, as CI's `-E` for the parts it runs beside the suite
CTEST_ARGS ?=
# which packages scripts/deps.sh installs: building and the demo need the
# smallest set, packaging a little more, the tests the whole toolchain
DEPS = build
test: DEPS = test
package: DEPS = package
cross: DEPS = cross
# the Raspberry Pi processor `make cross` builds for: arm64 or armhf, and
# the Debian release of its root: trixie or bookworm
ARCH ?= arm64
SUITE ?= trixie

.PHONY: all deps configure build test demo bench sensitivity figures layout cross package install clean

all: build

deps:
	bash scripts/deps.sh $(DEPS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j$(CTEST_JOBS) $(CTEST_ARGS)

# a 700D over with the trigger word, played at a real card's pace, answered
demo: build
	python3 scripts/demo.py --kestrel $(BUILD_DIR)/kestrel --tools $(BUILD_DIR)/tests/tools --out $(BUILD_DIR)/demo

# the station's receive and transmit passes against the bare library work of
# the same audio (700D); status 1 when the station costs too much
# (BENCH_ARGS=--small-board adds the callgrind estimate for a Raspberry Pi)
bench: build
	python3 scripts/bench.py --kestrel $(BUILD_DIR)/kestrel --tools $(BUILD_DIR)/tests/bench \
	  --signal-tools $(BUILD_DIR)/tests/tools $(BENCH_ARGS)

# each mode's 50 % answer point alone and with all three modes heard at once
# (--listen), in white noise and in two-path fading; status 1 when listening
# in three modes costs a mode more than 0.5 dB or answers a caller in another
# mode (SENSITIVITY_ARGS="--overs 40 --noise-minutes 10" for more)
sensitivity: build
	python3 scripts/listen_sensitivity.py --kestrel $(BUILD_DIR)/kestrel --tools $(BUILD_DIR)/tests/tools \
	  $(SENSITIVITY_ARGS)

# the report's BER against a bare-codec2 count of the same audio, and the
# replay's ends against the caller's frames, per mode and channel; status 1
# when a figure is off (FIGURES_ARGS="--overs 20 --converter medium", "--whole",
# "--callsign", "--channels awgn,fading,poor")
figures: build
	python3 scripts/figures_sweep.py --kestrel $(BUILD_DIR)/kestrel --tools $(BUILD_DIR)/tests/tools \
	  $(FIGURES_ARGS)

# the uses (includes and calls) that run up the source folders' order, and
# the circles of files across folders; status 1 when there is one
layout: build
	python3 scripts/layout.py --build $(BUILD_DIR)

# the station, the monitor and the tests for ARCH and SUITE with Debian's
# cross compiler, the tests under qemu (the overs compared with this build's
# station), and $(BUILD_DIR)/cross-$(ARCH)-$(SUITE)/build/kestrel_<version>_$(ARCH).deb
cross: build
	python3 scripts/cross.py --arch $(ARCH) --suite $(SUITE) --native $(BUILD_DIR) --out $(BUILD_DIR)/cross-$(ARCH)-$(SUITE)

# Debian package through CPack: $(BUILD_DIR)/kestrel_<version>_<arch>.deb
package: build
	cmake --build $(BUILD_DIR) --target package

# PREFIX=/usr/local by default; DESTDIR=/some/root stages the files elsewhere
install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

clean:
	rm -rf $(BUILD_DIR)
