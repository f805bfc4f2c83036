# Thin wrapper around the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
HOST := build/host
ARM := build/arm

.PHONY: all deps host arm size demo test test-asan bench clean flash

all: host arm

deps:
	@scripts/install-deps

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

arm: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j $(JOBS)

size: arm
	@python3 tools/fw-size.py $(ARM)/firmware.elf 32768 8192

demo: host arm
	@scripts/demo

test: host arm
	@ctest --preset host -j $(JOBS)

test-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)
	@ctest --preset host-asan -j $(JOBS)

# Programs build/arm/firmware.hex through the serial boot loader: make flash PORT=/dev/ttyUSB0
flash:
	@scripts/flash $(PORT)

clean:
	rm -rf build
