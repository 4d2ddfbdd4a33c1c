# bash completion for zib
#
# Only the first word can be an option; every later word is free text (a request, a topic)
# or the number after -s, so nothing is offered there, not even file names.

_zib() {
    COMPREPLY=()
    if [[ ${COMP_CWORD} -eq 1 ]]; then
        local options="-l --list -c --clear-messages -t --set-topic -r --remove-topic"
        options+=" -v --version -h --help -s --size"
        COMPREPLY=($(compgen -W "${options}" -- "${COMP_WORDS[COMP_CWORD]}"))
    fi
    return 0
}

complete -F _zib zib
