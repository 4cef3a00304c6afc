#!/usr/bin/env bash
# The main job: the full desktop flow under Wine. Installs what is missing,
# builds, installs release 1.3.0 with its real installer into the Wine
# prefix, has the release command write release 1.3.1, serves it from the
# local update service over HTTPS, and starts the installed launcher: the
# pre-flight check hands over to the updater, which downloads, verifies,
# installs and starts the new launcher, which opens the app window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec bash "$root/scripts/test.sh" -R 'update_service|system_release|SystemE2E' --verbose
