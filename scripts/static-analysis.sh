#!/usr/bin/env bash
# clang-tidy with the checks in .clang-tidy over the library, the driver and
# the stand-in, as the dev build compiles them (its compile_commands.json;
# `cmake --preset dev` makes it). Any finding fails.
#
# The sources that share one compile command are analysed together, as one
# unit that includes them all. Most of the time of a check goes into walking
# the standard library, JSON and HTTP headers; walking them once per unit
# instead of once per source takes a fraction of the time. A finding in a
# source is still reported at its own line, and NOLINT works as usual. A unit
# that does not compile (two sources give one private name two meanings) is
# halved until its parts do.
# Usage: scripts/static-analysis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/dev
[ -f "$build/compile_commands.json" ] || cmake --preset dev >/dev/null
work=$PWD/$build/static-analysis
rm -rf "$work"
mkdir -p "$work"

# A folder per compile command (folder and flags, without output and
# source): the sources that share it, and its compile database entry with
# @UNIT@ in place of the source. The command stays JSON text as it is.
awk -v root="$PWD" -v work="$work" '
    /^  "directory": / { dir = $0; sub(/^  "directory": /, "", dir); sub(/,$/, "", dir) }
    /^  "command": / {
        cmd = $0; sub(/^  "command": "/, "", cmd); sub(/",$/, "", cmd)
        sub(/ -o [^ ]+/, "", cmd); sub(/ -c [^ ]+$/, "", cmd)
    }
    function add(file) {
        if (index(file, root "/lib/") != 1 && index(file, root "/driver/") != 1 &&
            index(file, root "/standin/") != 1) return
        key = dir " " cmd
        if (!(key in group)) {
            group[key] = work "/" (++groups)
            system("mkdir -p \"" group[key] "\"")
            printf "{\"directory\": %s, \"command\": \"%s -c @UNIT@\", \"file\": \"@UNIT@\"}\n",
                   dir, cmd >(group[key] "/command")
        }
        print file >(group[key] "/sources")
    }
    /^  "file": / {
        file = $0; sub(/^  "file": "/, "", file); sub(/",?$/, "", file)
        # A unity build lists the files that include the sources of a target.
        if (file ~ /\/Unity\/unity_[^\/]*$/) {
            while ((getline line <file) > 0) {
                if (line ~ /^#include "/) { sub(/^#include "/, "", line); sub(/".*$/, "", line); add(line) }
            }
            close(file)
        } else {
            add(file)
        }
    }
' "$build/compile_commands.json"
if ! compgen -G "$work/*/sources" >/dev/null; then
    echo "static analysis: no source of the library, driver or stand-in in $build/compile_commands.json" >&2
    exit 1
fi

# Analyses the sources listed in folder $1 as one unit, with the compile
# command in $2; prints the findings and fails on any.
analyse() {
    local dir=$1 command=$2 count output status=0
    count=$(wc -l <"$dir/sources")
    sed 's|.*|#include "&"  // NOLINT(bugprone-suspicious-include): one unit for the analysis|' \
        "$dir/sources" >"$dir/unit.cpp"
    printf '[%s]\n' "$(sed "s|@UNIT@|$dir/unit.cpp|g" "$command")" >"$dir/compile_commands.json"
    output=$(clang-tidy -p "$dir" --quiet "$dir/unit.cpp" 2>&1) || status=$?
    if [ "$count" -gt 1 ] && grep -q '\[clang-diagnostic-error\]' <<<"$output"; then
        echo "note: $count sources do not compile as one unit; halving it. The first error:"
        grep -m 1 '\[clang-diagnostic-error\]' <<<"$output"
        mkdir -p "$dir/1" "$dir/2"
        head -n $((count / 2)) "$dir/sources" >"$dir/1/sources"
        tail -n +$((count / 2 + 1)) "$dir/sources" >"$dir/2/sources"
        status=0
        analyse "$dir/1" "$command" || status=1
        analyse "$dir/2" "$command" || status=1
        return "$status"
    fi
    printf '%s\n' "$output"
    return "$status"
}
export -f analyse

# The largest units first, two at a time.
wc -l "$work"/*/sources | sort -rn | awk '$2 != "total" { sub(/\/sources$/, "", $2); print $2 }' |
    xargs -P 2 -I '{}' bash -c 'analyse "$1" "$1/command"' _ '{}' 2>&1 |
    { grep -v -e ' warnings\? generated\.$' -e '^$' || true; }
