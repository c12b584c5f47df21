#!/usr/bin/env bash
# The manual page renders without a single warning, and it and the README
# tell the same facts as the program: every command's synopsis as the
# program's usage gives it, and every environment variable of the README.
set -uo pipefail
driver=$1 page=$2 readme=$3
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || fail "groff failed on $page"
[[ -z $warnings ]] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
[[ -z $warnings ]] || fail "man warns: $warnings"

# Plain text, one space between words, so that line breaks do not matter.
flatten() { tr -s ' \n' '  '; }
manual=$(groff -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null | flatten)
# A "|" inside a table cell is written "\|".
readme_text=$(sed 's/\\|/|/g' "$readme" | flatten)

synopses=$("$driver" --help | sed -n 's/^  torvexauth //p')
[[ -n $synopses ]] || fail "no synopses in the usage"
while IFS= read -r synopsis; do
    [[ $manual == *"torvexauth $synopsis"* ]] || fail "the manual lacks 'torvexauth $synopsis'"
    [[ $readme_text == *"torvexauth $synopsis"* ]] || fail "the README lacks 'torvexauth $synopsis'"
done <<<"$synopses"

variables=$(sed -n '/^## Environment/,/^## /p' "$readme" | sed -n 's/^| `\([A-Z_]*\)`.*/\1/p')
[[ -n $variables ]] || fail "no variables in the README's environment table"
for variable in $variables; do
    [[ $manual == *"$variable"* ]] || fail "the manual lacks $variable"
done

for status in 0 1 2; do
    sed -n '/^## Exit statuses/,/^## /p' "$readme" | grep -q "^| $status |" ||
        fail "the README's exit statuses lack $status"
done

[[ $failures -eq 0 ]] && echo "manual and README agree with the program"
exit $((failures > 0))
