# bash completion for torvexauth: its commands and each command's options.
# Installed as "torvexauth" in bash-completion's completions folder, which
# loads it the first time the command is completed.

_torvexauth() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="status token login logout help"
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands --help -h --version" -- "$cur")
        return
    fi
    case ${COMP_WORDS[1]} in
        status)
            mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
            ;;
        login)
            # "=" usually breaks words: "--browser=fi" arrives as
            # "--browser" "=" "fi", or as one word when it does not.
            if [[ $cur == --browser=* ]]; then
                mapfile -t COMPREPLY < <(compgen -P --browser= -c -- "${cur#--browser=}")
            elif [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --browser ]]; then
                mapfile -t COMPREPLY < <(compgen -c -- "$cur")
            elif [[ $cur == = && $prev == --browser ]]; then
                mapfile -t COMPREPLY < <(compgen -c)
            else
                mapfile -t COMPREPLY < <(compgen -W "--device --browser --browser= --help" -- "$cur")
                [[ ${COMPREPLY[*]} == --browser= ]] && compopt -o nospace 2>/dev/null
            fi
            ;;
        help)
            ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
            ;;
        token | logout)
            mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur")
            ;;
    esac
}
complete -F _torvexauth torvexauth
