#!/usr/bin/env bash
# scripts/with-token as a user calls it: from another folder, with a program given by a relative
# path, arguments with spaces, standard input and an exit code to pass through, nothing of its own
# on standard output, and nothing left behind (its folder, its server, the host).
# Usage: script_test.sh WITH-TOKEN ECHO.exe
set -uo pipefail
with_token=$1
echo_exe=$2
failures=0
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/cwd"
cd "$scratch/cwd" || exit 1
# What is there before the run (CTest runs no other with-token test at the same time).
leftovers() { ls -d "${TMPDIR:-/tmp}"/with-token.* 2>/dev/null; pgrep -x skf_sim_server; pgrep -f with_token_echo.exe; }
before=$(leftovers)
relative=$(realpath --relative-to=. "$echo_exe")

start=$(date +%s%N)
printf 'line one\nline two\n' | "$with_token" --blank "$relative" 7 "two words" >"$scratch/out" 2>"$scratch/err"
code=$?
echo "one run took $((($(date +%s%N) - start) / 1000000)) ms"
[ "$code" = 7 ] || failed "the exit code passes through (got $code)"
[ "$(cat "$scratch/out")" = "$(printf 'line one\nline two')" ] ||
  failed "standard input reaches the program and its output comes back as it was"
tr -d '\r' <"$scratch/err" | grep -qx "args: 7|two words" || failed "the arguments arrive as given"
[ "$(leftovers)" = "$before" ] || failed "no folder, server or host is left"

"$with_token" >"$scratch/out" 2>"$scratch/usage"
code=$?
if [ "$code" != 125 ] || [ -s "$scratch/out" ] || ! grep -q "PROGRAM.exe" "$scratch/usage"; then
  failed "without a program: its own code and a usage on standard error"
fi

if [ "$failures" != 0 ]; then
  cat "$scratch/err" >&2
  exit 1
fi
echo "with-token: all checks passed"
