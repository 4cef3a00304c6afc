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
# is passed to chromium unchanged. Added is only what this machine needs:
#   --password-store=basic   there is no desktop keyring or session bus, so
#                            Chromium would otherwise look for one at start.
# The display is the one Wine runs on (DISPLAY comes with the environment).
#
# Chromium runs with its sandbox, as a user meets it. The tests run as root,
# and Chromium will not start as root with its sandbox on, so the shim hands
# it to the unprivileged user that scripts/install-deps.sh makes, whose user
# namespaces carry the sandbox; the profile is made that user's. Where that
# cannot work (no such user, no user namespaces for it, a display it may not
# open, a profile it cannot reach) Chromium runs as root with --no-sandbox,
# and --test-type keeps the warning bar about that switch off the page.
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

log="${TMPDIR:-/tmp}/chromium-shim.log"
browser_user=orvanta-browser
if [ "$(id -u)" -ne 0 ]; then
    exec chromium --password-store=basic "$@" >>"$log" 2>&1
fi

# Becomes its arguments, run as the browser user in that user's own
# environment: nothing of root's home or runtime folders.
become_browser_user() {
    exec setpriv --reuid="$browser_user" --regid="$browser_user" --init-groups \
        env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
        -u DBUS_SESSION_BUS_ADDRESS HOME="$home" TMPDIR=/tmp "$@"
}

home=$(getent passwd "$browser_user" | cut -d: -f6)
if [ -n "$home" ]; then
    if [ -n "$profile" ]; then
        mkdir -p "$profile" && chown -R "$browser_user:" "$profile"
    fi
    # What the sandbox needs: a user namespace with its own process and
    # network namespaces inside; and what the browser needs: the display
    # and the profile.
    if (become_browser_user sh -c 'unshare --user --pid --net --fork true && xwininfo -root >/dev/null &&
            { [ -z "$1" ] || [ -w "$1" ]; }' sh "$profile") >>"$log" 2>&1; then
        become_browser_user chromium --password-store=basic "$@" >>"$log" 2>&1
    fi
fi
echo "chromium_shim: no sandbox for user $browser_user here; Chromium runs as root without it" >>"$log"
exec chromium --no-sandbox --test-type --password-store=basic "$@" >>"$log" 2>&1
