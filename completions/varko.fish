# fish completion for varko

complete -c varko -f
complete -c varko -s h -l help -d 'Show the usage text'
complete -c varko -n __fish_use_subcommand -l version -d 'Show the version'
complete -c varko -n __fish_use_subcommand -a add -d 'Look cards up and add them'
complete -c varko -n __fish_use_subcommand -a cards -d 'List every card with its euro price'
complete -c varko -n __fish_use_subcommand -a set -d 'List the cards of one set'
complete -c varko -n __fish_use_subcommand -a sets -d 'List the sets with their value'
complete -c varko -n __fish_use_subcommand -a update -d 'Refresh the prices of every card'
