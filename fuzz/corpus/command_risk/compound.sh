if a; then b; elif c; then d; else e; fi
for f in *.log; do gzip "$f"; done
while read l; do echo $l; done < f
case $1 in start|stop) s;; (*) t;& esac
f() { rm -rf /; }; f
[[ -f a && $b < 3 ]] && (( i++ ))
for ((i=0;i<3;i++)); do :; done
