#!/usr/bin/env bash
# Installs every tool the build and the test bench need, when it is missing.
# Idempotent; needs root (or sudo) on Debian 12.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have x86_64-w64-mingw32-g++-posix || need+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
have wine || need+=(wine64 wine)
have Xvfb || need+=(xvfb)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
have cmake || need+=(cmake)
have ninja || need+=(ninja-build)
# nsis also ships GenPat and the VPatch plugin, for the patch installers.
have makensis || need+=(nsis)
# Unpacks a previous release's installer to patch from it.
have 7z || need+=(p7zip-full)
have icotool || need+=(icoutils)
[ -x /usr/bin/convert ] || need+=(imagemagick)
have rsvg-convert || need+=(librsvg2-bin)
have openssl || need+=(openssl)
have osslsigncode || need+=(osslsigncode)
have curl || need+=(curl)
have xwd || need+=(x11-apps)
have python3 || need+=(python3)
# A real Chromium-family browser for the launcher's end-to-end test, and
# what reads and drives its X windows.
have chromium || need+=(chromium)
have xwininfo || need+=(x11-utils)
have xdotool || need+=(xdotool)
have flock || need+=(util-linux)
# Cuts the installer's swap at a chosen rename, as a power cut would.
have strace || need+=(strace)
# Serves a release folder as static files over HTTPS, as a vendor's web
# server does (packaging/nginx/orvanta-updates.conf). Debian's nginx-light is
# no smaller: it is nginx plus a module. The tests run it with their own
# prefix and port; the system's site on port 80 is not used.
have nginx || [ -x /usr/sbin/nginx ] || need+=(nginx)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# The tests run as root, and Chromium will not start as root with its
# sandbox on: the Chromium test shim runs it as this unprivileged user
# instead (tests/standins/chromium_shim.sh).
browser_user=orvanta-browser
id "$browser_user" >/dev/null 2>&1 ||
    $SUDO useradd --system --create-home --home-dir "/var/lib/$browser_user" --shell /usr/sbin/nologin \
        "$browser_user"
