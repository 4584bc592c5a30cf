# Thin front end over the CMake presets.
.PHONY: all deps native windows dll demo test test-native test-windows bench lint format clean

all: native windows

deps:
	@scripts/install-deps

native: deps
	cmake --preset native >/dev/null
	cmake --build --preset native

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows

dll: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target skf

# A fresh simulated token in drive E:, and the example that signs with an SM2 pair made on it and
# encrypts with a session key.
demo: windows
	scripts/with-token build/windows/bin/skf_sign_and_encrypt.exe

test: test-native test-windows

test-native: native
	ctest --preset native

test-windows: windows
	ctest --preset windows

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	build/bench/bench/skf_bench

SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
lint: native
	clang-format --dry-run -Werror $(SOURCES)
	scripts/tidy

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf build/native build/windows build/bench
