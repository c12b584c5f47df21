#!/usr/bin/env bash
# The bash completion as bash-completion loads it: from the completions
# folder below a data folder named in XDG_DATA_DIRS, on first use. Each row
# is a command line typed so far and the completions expected, in order.
set -uo pipefail
completion_file=$1

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/bash-completion/completions"
cp "$completion_file" "$data/bash-completion/completions/torvexauth"

# Only our folder, so that no installed copy can answer instead.
export XDG_DATA_DIRS=$data BASH_COMPLETION_USER_DIR=$data/none
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is missing"; exit 1; }
_completion_loader torvexauth
complete -p torvexauth >/dev/null 2>&1 || { echo "the completion was not loaded"; exit 1; }

failures=0
check() {
    local line=$1 expected=$2
    # Words as readline would split them, "=" included.
    local -a words
    read -r -a words <<<"${line//=/ = }"
    [[ $line == *" " ]] && words+=("")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _torvexauth
    local got="${COMPREPLY[*]}"
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '$line' completed to '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

check "torvexauth " "status token login logout help --help -h --version"
check "torvexauth lo" "login logout"
check "torvexauth --v" "--version"
check "torvexauth status " "--json --help"
check "torvexauth status --j" "--json"
check "torvexauth login --" "--device --browser --browser= --help"
check "torvexauth login --b" "--browser --browser="
check "torvexauth login --browser=bas" "$(compgen -c -- bas | tr '\n' ' ' | sed 's/ $//')"
check "torvexauth help " "status token login logout help"
check "torvexauth help st" "status"
check "torvexauth help status " ""
check "torvexauth token " "--help"
check "torvexauth logout --" "--help"
check "torvexauth frobnicate " ""

[[ $failures -eq 0 ]] && echo "all completions as expected"
exit $((failures > 0))
