#!/usr/bin/env bash
# The whole test suite: the development build and the ASan+UBSan build, both
# with warnings as errors, static analysis, and a short run of every fuzz
# target.
# Usage: scripts/test.sh            (FUZZ_SECONDS=30 by default)
#
# It is made for a machine with two cores. The builds, the fuzz targets and
# the analysis keep both busy, the test suites much less (they mostly wait on
# sockets, child processes and the browser). So the sanitizer and fuzz builds
# run beside the dev suite, and the fuzz targets, two at a time and each for
# its full time, then the static analysis, beside the sanitizer suite, which
# is the longer of the two.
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

# A stage in the background, in a process group of its own so that a failure
# elsewhere stops it too; what it prints is shown once it is done.
background_pids=()
in_background() {
    local log=$1
    shift
    set -m
    "$@" >"$log" 2>&1 &
    background_pids+=("$!")
    set +m
}
stop_background() {
    for pid in "${background_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_background EXIT
# Waits for the last stage started in the background and shows its output.
finish_background() {
    local log=$1 status=0
    wait "${background_pids[-1]}" || status=$?
    cat "$log"
    return "$status"
}

sanitizer_and_fuzz_builds() {
    echo "== asan: build"
    cmake --build --preset asan
    echo "== fuzz: build"
    cmake --build --preset fuzz
}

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
fuzz_targets() {
    echo "== fuzz"
    printf '%s\n' build/fuzz/fuzz/*_fuzz |
        xargs -P 2 -I '{}' bash -c 'fuzz_one "$1" "$2"' _ '{}' "${FUZZ_SECONDS:-30}"
}

# After the fuzz targets, so that they keep their cores for their full time.
fuzz_targets_and_analysis() {
    fuzz_targets
    echo "== static analysis"
    scripts/static-analysis.sh
}

mkdir -p build
in_background build/test-builds.log sanitizer_and_fuzz_builds
echo "== dev: test"
ctest --preset dev
finish_background build/test-builds.log

in_background build/test-fuzz.log fuzz_targets_and_analysis
echo "== asan: test"
ctest --preset asan
finish_background build/test-fuzz.log
echo "== all tests passed"
