#!/usr/bin/env bash
# A second Wine "machine" whose power can be cut at a chosen system call of
# its server, for the installer's swap tests.
#
# Wine's server carries out every rename, hard link and delete of a Windows
# program, so a power cut is modelled by stopping the server at the entry of
# its K-th call of one kind (strace kills it there, before the call has any
# effect) and then killing every other process of the prefix. The tests run
# in the shared prefix of the bench; that machine must survive, so the cut
# one has its own prefix and its own TMPDIR (and with them its own server).
#
#   power-cut.sh prefix <root>
#       makes <root>/prefix once (under a lock)
#   power-cut.sh run <root> <setup> <dir>
#       runs "<setup> /S /D=<dir>" on that machine and prints
#       "exit=<code>" or "cut=<the call that was stopped>". <setup> and <dir>
#       are Windows paths of that machine; <dir> holds no blank (wine quotes
#       an argument with blanks, and NSIS wants /D= unquoted). From the
#       environment:
#         CUT_TRACE   file for strace's log of the server's renames, links and
#                     deletes (none: no strace)
#         CUT_INJECT  strace's -e inject= rule, e.g.
#                     "rename:signal=SIGKILL:when=5" (none: trace only)
#         CUT_ATTACH_AT  a Linux path: strace attaches once it exists (none:
#                     before the installer starts). A traced server runs
#                     slower; attached late, it stays fast while the
#                     installer stages, and counts from that moment.
#         CUT_HOLD    "<holder exe>|<trigger>|<file>": the holder runs on the
#                     same machine and takes <file> (others may read it, not
#                     rename or delete it) once <trigger> exists
#         CUT_NONET   1: the machine has no network (its own empty network
#                     namespace)
#   power-cut.sh restore <from> <to>
#       <to> becomes a copy of <from> (Linux paths)
#   power-cut.sh stop <root>
#       ends the machine
set -u

cmd="$1"
root="${2:-}"
traced_calls="rename,renameat,renameat2,link,linkat,unlink,unlinkat"

machine_env() {
    export WINEPREFIX="$root/prefix"
    export TMPDIR="$root/tmp"
    export WINEDEBUG=-all
    export WINEARCH=win64
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    mkdir -p "$TMPDIR"
}

# Every process of the machine: they all carry its WINEPREFIX.
machine_pids() {
    grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

# Debian runs the server as wineserver64.
server_pid() {
    local p
    for p in $(machine_pids); do
        case "$(cat "/proc/$p/comm" 2>/dev/null)" in
        wineserver*) echo "$p" && return 0 ;;
        esac
    done
    return 1
}

# Gone, or a zombie that nobody has collected yet.
is_dead() {
    local state
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
    [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

kill_machine() {
    local p
    for p in $(machine_pids); do
        [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] || kill -9 "$p" 2>/dev/null
    done
}

case "$cmd" in
prefix)
    machine_env
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.orvanta-ready" ]; then
            rm -rf "$WINEPREFIX"
            env -u DISPLAY wineboot -i >/dev/null 2>&1 9>&-
            env -u DISPLAY wineserver -w 9>&-
            touch "$WINEPREFIX/.orvanta-ready"
        fi
    ) 9>"$root/.lock"
    echo ready
    ;;
restore)
    rm -rf "$3" && cp -a "$2" "$3" && echo restored
    ;;
stop)
    machine_env
    kill_machine
    echo stopped
    ;;
run)
    setup="$3"
    dir="$4"
    machine_env
    net=()
    [ "${CUT_NONET:-0}" = 1 ] && net=(unshare -n)
    # The server starts inside the namespace of whoever starts it first.
    "${net[@]}" wineserver -p >/dev/null 2>&1 </dev/null 9>&-
    srv=""
    for _ in $(seq 1 100); do
        srv="$(server_pid)" && break
        sleep 0.05
    done
    [ -n "$srv" ] || { echo "error=no server"; exit 1; }
    if [ -n "${CUT_HOLD:-}" ]; then
        IFS='|' read -r holder trigger held <<<"$CUT_HOLD"
        wine "$holder" "$trigger" "$held" >/dev/null 2>&1 </dev/null 9>&- &
        disown
    fi
    tracer=""
    attach() {
        inject=()
        [ -n "${CUT_INJECT:-}" ] && inject=(-e "inject=$CUT_INJECT")
        strace -qq -o "$CUT_TRACE" -e "trace=$traced_calls" "${inject[@]}" -p "$srv" 2>/dev/null 9>&- &
        tracer=$!
        for _ in $(seq 1 200); do
            grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$srv/status" 2>/dev/null && break
            sleep 0.01
        done
    }
    [ -n "${CUT_TRACE:-}" ] && [ -z "${CUT_ATTACH_AT:-}" ] && attach
    wine "$setup" /S "/D=$dir" >/dev/null 2>&1 </dev/null 9>&- &
    installer=$!
    if [ -n "${CUT_TRACE:-}" ] && [ -n "${CUT_ATTACH_AT:-}" ]; then
        while [ ! -e "$CUT_ATTACH_AT" ] && kill -0 "$installer" 2>/dev/null; do
            sleep 0.005
        done
        attach
    fi
    while kill -0 "$installer" 2>/dev/null && ! is_dead "$srv"; do
        sleep 0.01
    done
    if is_dead "$srv"; then
        # The server was stopped; strace, which stopped it, ends with it and
        # has its log written. Then the rest of the machine goes.
        wait "$tracer" 2>/dev/null
        kill_machine
        echo "cut=$(grep -E '= \?$' "$CUT_TRACE" | tail -n 1)"
        exit 0
    fi
    wait "$installer"
    rc=$?
    [ -n "$tracer" ] && kill "$tracer" 2>/dev/null && wait "$tracer" 2>/dev/null
    kill_machine
    echo "exit=$rc"
    ;;
*)
    echo "usage: power-cut.sh prefix|run|restore|stop ..." >&2
    exit 2
    ;;
esac
