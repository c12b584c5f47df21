#!/usr/bin/env bash
# The whole test suite: the development build and the ASan+UBSan build, both
# with warnings as errors, then a short run of every fuzz target.
# Usage: scripts/test.sh            (FUZZ_SECONDS=30 by default)
#
# It is made for a machine with two cores. The builds keep both busy, the
# test suites much less (they mostly wait on sockets, child processes and the
# browser), so the sanitizer and fuzz builds run beside the dev suite, and
# the fuzz targets run two at a time, each for its full time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

echo "== formatting"
git ls-files '*.cpp' '*.h' '*.h.in' | xargs clang-format --dry-run --Werror

for preset in dev asan fuzz; do
    cmake --preset "$preset" >/dev/null
done

echo "== dev: build"
cmake --build --preset dev

# The other stages in a process group of their own, so that a failure here
# stops them too; what they print is shown once they are done.
mkdir -p build
builds_log=build/test-builds.log
set -m
{
    echo "== asan: build"
    cmake --build --preset asan
    echo "== fuzz: build"
    cmake --build --preset fuzz
} >"$builds_log" 2>&1 &
builds=$!
set +m
trap 'kill -- "-$builds" 2>/dev/null || true' EXIT

echo "== dev: test"
ctest --preset dev

builds_status=0
wait "$builds" || builds_status=$?
cat "$builds_log"
[ "$builds_status" -eq 0 ] || exit "$builds_status"

echo "== asan: test"
ctest --preset asan

echo "== fuzz"
# One target: its corpus copied to a scratch folder, its last lines shown.
fuzz_one() {
    local fuzzer=$1 seconds=$2 name corpus max_len
    name=$(basename "$fuzzer" _fuzz)
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    # The JSON readers need inputs long enough to nest far beyond their
    # limit (libFuzzer's default stops at 4096 bytes).
    case "$name" in
        decode | jwt) max_len=262144 ;;
        *) max_len=4096 ;;
    esac
    # A crash leaves its input in build/fuzz for a look with the same binary.
    local output status=0
    output=$("$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
        -artifact_prefix="build/fuzz/$name-" "$corpus" 2>&1) || status=$?
    rm -rf "$corpus"
    printf -- '-- %s for %ss\n%s\n' "$name" "$seconds" "$(tail -n 3 <<<"$output")"
    return "$status"
}
export -f fuzz_one
printf '%s\n' build/fuzz/fuzz/*_fuzz |
    xargs -P 2 -I '{}' bash -c 'fuzz_one "$1" "$2"' _ '{}' "${FUZZ_SECONDS:-30}"
echo "== all tests passed"
