#!/bin/sh
# chromium_shim.sh: Debian's Chromium in the place of Edge or Chrome.
#
# The tests copy this script to a browser candidate path of the Wine prefix
# (for example ...\Google\Chrome\Application\chrome.exe). Wine runs a file
# that is not a PE image as a Linux process, with the Windows command line
# split into arguments, so the launcher's CreateProcessA starts this script
# with exactly the switches it would give the real browser.
#
# Each Windows path among the arguments ("X:\..." alone or as the value of a
# "--switch=") becomes the Linux path that Wine maps it to; everything else
# is passed to chromium unchanged. Added are only what this machine needs:
#   --no-sandbox             tests run as root, and Chromium refuses to start
#                            as root with its sandbox on;
#   --password-store=basic   there is no desktop keyring or session bus, so
#                            Chromium would otherwise look for one at start.
# The display is the one Wine runs on (DISPLAY comes with the environment).
#
# ORVANTA_SHIM_PROFILE_LIST, when set (a Windows or Linux file path), makes
# the shim write the relative path of everything under --user-data-dir to
# that file before Chromium starts: the profile exactly as the launcher left
# it. Chromium's own output goes to "$TMPDIR/chromium-shim.log".
set -u

prefix="${WINEPREFIX:-$HOME/.wine}"

# "C:\users\x" -> "<prefix>/drive_c/users/x"; "Z:\tmp" -> "/tmp". Anything
# that is not a drive path comes back as it was.
to_linux() {
    case "$1" in
    [A-Za-z]:\\*) ;;
    *)
        printf '%s' "$1"
        return
        ;;
    esac
    drive=$(printf '%s' "$1" | cut -c1 | tr 'A-Z' 'a-z')
    rest=$(printf '%s' "$1" | cut -c3- | tr '\\' '/')
    root=$(readlink -f "$prefix/dosdevices/$drive:") || root="$prefix/dosdevices/$drive:"
    [ "$root" = / ] && root=
    printf '%s%s' "$root" "$rest"
}

profile=
n=$#
while [ "$n" -gt 0 ]; do
    arg=$1
    shift
    n=$((n - 1))
    case "$arg" in
    --*=[A-Za-z]:\\*)
        name=${arg%%=*}
        arg="$name=$(to_linux "${arg#*=}")"
        ;;
    [A-Za-z]:\\*)
        arg=$(to_linux "$arg")
        ;;
    esac
    case "$arg" in
    --user-data-dir=*) profile=${arg#*=} ;;
    esac
    set -- "$@" "$arg"
done

if [ -n "${ORVANTA_SHIM_PROFILE_LIST:-}" ] && [ -n "$profile" ]; then
    list=$(to_linux "$ORVANTA_SHIM_PROFILE_LIST")
    (cd "$profile" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort) >"$list.tmp"
    mv -f "$list.tmp" "$list"
fi

exec chromium --no-sandbox --password-store=basic "$@" >>"${TMPDIR:-/tmp}/chromium-shim.log" 2>&1
