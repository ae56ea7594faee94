# bash completion of vexnfctl: source this file (or put it in
# /etc/bash_completion.d).  Commands, their options, module names and the
# driver actions; files where a command takes one.
_vexnfctl() {
    local cur prev command word i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="set show check decode encode watch clear super-rules console-hosts driver status"
    local modules="all super.module netoutmgr.module edr.module fw.module arp.module nd.module ips.module"
    for i in $(seq 1 16); do modules+=" $i.custom.module"; done
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == --library-dir ]] && { ((i++)); continue; }
        # "--wait=5" reaches us as "--wait" "=" "5"; "--wait 5" as two words.
        [[ $word == = ]] && { ((i++)); continue; }
        [[ $word == --wait && ${COMP_WORDS[i+1]} =~ ^[0-9]+$ ]] && { ((i++)); continue; }
        [[ $word == -* ]] && continue
        command=$word
        break
    done
    if [[ $prev == --library-dir ]]; then COMPREPLY=($(compgen -d -- "$cur")); return; fi
    if [[ $prev == -o || $prev == --output ]]; then COMPREPLY=($(compgen -f -- "$cur")); return; fi
    case $command in
    "") COMPREPLY=($(compgen -W "$commands --library-dir --wait --help --version" -- "$cur")) ;;
    set) if [[ $cur == -* ]]; then
             COMPREPLY=($(compgen -W "--white-list --cache --partial --empty --replace-all --json --help" -- "$cur"))
         elif [[ $prev == set ]]; then COMPREPLY=($(compgen -W "$modules" -- "$cur"))
         else COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    show) if [[ $cur == -* ]]; then
              COMPREPLY=($(compgen -W "--driver --cache --normal --white-list --json --dump --wide --help" -- "$cur"))
          else COMPREPLY=($(compgen -W "$modules" -- "$cur")); fi ;;
    check) if [[ $prev == --module ]]; then COMPREPLY=($(compgen -W "$modules" -- "$cur"))
           else COMPREPLY=($(compgen -W "--module --white-list --json --help" -- "$cur") $(compgen -f -- "$cur")); fi ;;
    decode) COMPREPLY=($(compgen -W "--json --dump --wide --help" -- "$cur") $(compgen -f -- "$cur")) ;;
    encode) COMPREPLY=($(compgen -W "-o --output --partial --json --help" -- "$cur") $(compgen -f -- "$cur")) ;;
    watch) COMPREPLY=($(compgen -W "--once --count --json --diff --timeout --help" -- "$cur")) ;;
    clear) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    super-rules) COMPREPLY=($(compgen -W "--json --dump --wide --help" -- "$cur")) ;;
    console-hosts) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    status) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    driver) COMPREPLY=($(compgen -W "install uninstall update status --json --help" -- "$cur")) ;;
    esac
}
complete -F _vexnfctl vexnfctl vexnfctl.exe
