#!/usr/bin/env bash
# The whole test suite: the development build and the ASan+UBSan build, both
# with warnings as errors, then a short run of every fuzz target.
# Usage: scripts/test.sh            (FUZZ_SECONDS=30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

echo "== formatting"
git ls-files '*.cpp' '*.h' '*.h.in' | xargs clang-format --dry-run --Werror

for preset in dev asan; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
seconds=${FUZZ_SECONDS:-30}
for fuzzer in build/fuzz/fuzz/*_fuzz; do
    name=$(basename "$fuzzer" _fuzz)
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    # The JSON readers need inputs long enough to nest far beyond their
    # limit (libFuzzer's default stops at 4096 bytes).
    case "$name" in
        decode | jwt) max_len=262144 ;;
        *) max_len=4096 ;;
    esac
    echo "-- $name for ${seconds}s"
    # A crash leaves its input in build/fuzz for a look with the same binary.
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
        -artifact_prefix="build/fuzz/$name-" "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
done
echo "== all tests passed"
