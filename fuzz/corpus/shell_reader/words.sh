echo `echo \`id\`` "${x:-$(date)}" $((1+$(id -u))) $'\x72m' arr=(a b) {a,b} \
  # comment
