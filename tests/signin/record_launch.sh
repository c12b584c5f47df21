#!/bin/sh
# Stands in for a browser: writes how it was started (argument count, the
# arguments, where its standard streams point, one inherited variable) to the
# file named by TORVEX_TEST_LAUNCH_FILE, then stays alive a little while, as a
# browser would. Beside it go the descriptors it holds, as "number target"
# lines (".fds"), and the mask of the signals it ignores (".ignored").
out="$TORVEX_TEST_LAUNCH_FILE"
# Listed by a child that opens its output itself, so that this shell holds
# no redirection or pipe meanwhile; the one descriptor through which the
# shell reads this script is left out.
script=$(readlink -f "$0")
sh -c 'exec find "/proc/$1/fd" -mindepth 1 -printf "%f %l\n" > "$2"' sh $$ "$out.fds.all"
while read -r fd target; do
    [ "$target" = "$script" ] || echo "$fd $target"
done < "$out.fds.all" | sort -n > "$out.fds"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > "$out.ignored"
# Read where the streams point before this script redirects its own output.
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
{
    echo "argc=$#"
    for arg in "$@"; do echo "arg=$arg"; done
    echo "fd0=$fd0"
    echo "fd1=$fd1"
    echo "fd2=$fd2"
    echo "inherited=$TORVEX_TEST_INHERITED"
} > "$out.part"
mv "$out.part" "$out"
sleep 3
