#!/usr/bin/env bash
# What an integrator receives: installs the Windows build to a fresh prefix, moves the prefix
# elsewhere, builds a plain C host against it alone, and checks the DLL's exports, its security
# flags and its imports.
# Usage: check.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE OBJDUMP
set -euo pipefail
build=$1 source=$2 toolchain=$3 objdump=$4
work=$build/install-check
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A package that only works where it was installed is no package: install, then move it.
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

# The installed files are exactly the DLL, its import library, the public headers and the package.
expected=$( (
  echo bin/skf.dll
  echo lib/skf.dll.a
  for header in "$source"/include/skf/*.h; do echo "include/skf/${header##*/}"; done
  echo lib/cmake/skf/skfConfig.cmake
  echo lib/cmake/skf/skfConfigVersion.cmake
  echo lib/cmake/skf/skfTargets.cmake
) | sort)
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | grep -v '^lib/cmake/skf/skfTargets-[a-z]*\.cmake$' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected set:
$(diff <(echo "$expected") <(echo "$installed"))"
ls "$prefix"/lib/cmake/skf/skfTargets-*.cmake >/dev/null || fail "no per-configuration targets file"

# The example, as C, with the MinGW toolchain, finding skf in the moved prefix and nowhere else.
cmake -S "$source/tests/install/host" -B "$work/host" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" -DSKF_PREFIX="$prefix" \
  -DSKF_EXAMPLE="$source/examples/sign_and_encrypt.c" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  >"$work/host-configure.log" 2>&1 || { cat "$work/host-configure.log" >&2; fail "the host does not configure"; }
cmake --build "$work/host" >"$work/host-build.log" 2>&1 ||
  { cat "$work/host-build.log" >&2; fail "the host does not build"; }
grep -qx $'\tDLL Name: skf.dll' <<<"$("$objdump" -p "$work/host/host.exe")" ||
  fail "the host does not import skf.dll"

dll=$prefix/bin/skf.dll
headers=$("$objdump" -p "$dll")

# Exports: exactly the functions the installed public headers declare, by name.
declared=$(grep -hv '^[[:space:]]*#' "$prefix"/include/skf/*.h |
  grep -oE '\b(SKF|SKFE|V)_[A-Za-z0-9_]+[[:space:]]*\(' | sed 's/[[:space:]]*($//' | sort -u)
exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && !NF {on = 0} on {print $NF}' \
  <<<"$headers" | sort -u)
[ -n "$declared" ] || fail "no function found in the public headers"
[ "$declared" = "$exported" ] || fail "exports differ from the declared functions (< declared only, > exported only):
$(diff <(echo "$declared") <(echo "$exported") | grep '^[<>]')"

# ASLR with 64-bit entropy, and DEP.
flags=$(awk '/^DllCharacteristics/ {on = 1; next} on && /^[^[:space:]]/ {on = 0} on {print $1}' <<<"$headers")
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qx "$flag" <<<"$flags" || fail "DllCharacteristics lacks $flag"
done

# Imports: Windows' own DLLs and OpenSSL's libcrypto; no MinGW runtime, nothing of the tests.
system='advapi32|bcrypt|cfgmgr32|crypt32|hid|kernel32|msvcrt|ntdll|ole32|setupapi|shell32|ucrtbase|user32|version|winscard|ws2_32|api-ms-win-[a-z0-9-]+'
imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers")
[ -n "$imports" ] || fail "no import found"
foreign=$(grep -viE "^(($system)\.dll|libcrypto-3-x64\.dll)$" <<<"$imports" || true)
[ -z "$foreign" ] || fail "skf.dll imports DLLs that are not Windows' own nor libcrypto: $foreign"

echo "installed to $prefix; the host builds; $(wc -l <<<"$exported") exports, flags and imports as required"
