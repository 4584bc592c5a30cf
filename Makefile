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

# The tests that run threads (tests/sharing/ among them), under ThreadSanitizer.
.PHONY: test-tsan
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
lint: native
	clang-format --dry-run -Werror $(SOURCES)
	scripts/tidy

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf build/native build/windows build/bench

# The fuzzers under ASan and UBSan (clang), each for FUZZ_SECONDS from its committed seeds; what
# they add to the corpus stays in build/fuzz/corpus/.
.PHONY: fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = token_answers_fuzz parser_fuzz
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target $(FUZZ_TARGETS)
	for target in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$target && \
	  build/fuzz/tests/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    build/fuzz/corpus/$$target tests/fuzz/corpus/$$target || exit 1; \
	done
