# bash completion for zib
#
# Only the first word can be an option; every later word is free text (a request, a topic),
# the number after -s or the file after -f, so only that file name is completed; -i takes
# nothing after it.

_zib() {
    COMPREPLY=()
    if [[ ${COMP_CWORD} -eq 1 ]]; then
        local options="-l --list -c --clear-messages -t --set-topic -r --remove-topic"
        options+=" -v --version -h --help -s --size -f --file -i --interactive"
        COMPREPLY=($(compgen -W "${options}" -- "${COMP_WORDS[COMP_CWORD]}"))
    elif [[ ${COMP_CWORD} -eq 2 && ( ${COMP_WORDS[1]} == -f || ${COMP_WORDS[1]} == --file ) ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "${COMP_WORDS[COMP_CWORD]}"))
    fi
    return 0
}

complete -F _zib zib
