# bash completion for varko

_varko() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local words='-h --help'
  # Card paths and set codes are the card service's; only the first word has a fixed list.
  if [ "$COMP_CWORD" -eq 1 ]; then
    words='add cards set sets update -h --help --version'
  fi
  COMPREPLY=()
  local word
  for word in $(compgen -W "$words" -- "$cur"); do
    COMPREPLY+=("$word")
  done
}
complete -F _varko varko
