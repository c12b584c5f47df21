#!/bin/sh
# Stands in for a browser: writes how it was started (argument count, the
# arguments, where its standard streams point, one inherited variable) to the
# file named by TORVEX_TEST_LAUNCH_FILE, then stays alive a little while, as a
# browser would.
out="$TORVEX_TEST_LAUNCH_FILE"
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
