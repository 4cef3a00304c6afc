#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds, and prints from one
# run, as ratios measured side by side under the same Wine server:
#   hand-off    a launcher start that activates the open app window, against
#               a trivial Win32 program's start and exit;
#   cold start  a launcher start to the app window, against the stand-in
#               engine's and browser's own start (the rest is the launcher's);
#   download    the updater's download of a 100 MB installer, against curl
#               and a bare WinINet read loop (with and without writing the
#               file), from the same loopback server;
#   sizes of the executables and the updater's peak memory in the download.
# Whole-process figures: Wine's process start, the stand-ins and the Python
# service are in them, on both sides of each ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
export ORVANTA_BUILD_DIR="$build"

bash "$root/scripts/build.sh" >/dev/null

state="$build/service"
release="$build/testdata/bench-release"
big="$release/downloads/setup-100mb.exe"
control="http://127.0.0.1:5051/_control"

stop_all() {
    bash "$root/tests/service/stop-service.sh" "$state" >/dev/null 2>&1 || true
    WINEPREFIX="$build/wine/prefix" TMPDIR="$build/wine/tmp" wineserver -k >/dev/null 2>&1 || true
    [ -f "$build/wine/xvfb.pid" ] && kill "$(cat "$build/wine/xvfb.pid")" 2>/dev/null || true
}
trap stop_all EXIT

# A real (test) installer with 100 MiB of incompressible data appended: the
# updater runs it after the download, and NSIS ignores what follows its data.
if [ ! -f "$big" ] || [ "$big" -ot "$build/bin/testinstallers/test-setup-ok.exe" ]; then
    mkdir -p "$(dirname "$big")"
    { cat "$build/bin/testinstallers/test-setup-ok.exe"; head -c 104857600 /dev/urandom; } >"$big.part"
    mv "$big.part" "$big"
fi

bash "$root/tests/service/start-service.sh" "$state" "$build/tests/service/trustca.exe" "$build/wine-run.sh" >/dev/null

echo "Running the benchmarks (about two minutes)..." >&2
figures="$("$build/wine-run.sh" "$build/bin/bench.exe")"

# curl against the same server and file.
curl -s -o /dev/null "$control/release?dir=$release"
curl_runs=""
for _ in 1 2 3; do
    curl_runs+="$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:5050/downloads/setup-100mb.exe") "
done
curl -s -o /dev/null "$control/reset"

FIGURES="$figures" CURL_RUNS="$curl_runs" \
LAUNCHER_SIZE="$(stat -c %s "$build/bin/OrvantaPro.exe")" UPDATER_SIZE="$(stat -c %s "$build/bin/updater.exe")" \
WINE_VERSION="$(wine --version 2>/dev/null)" CORES="$(nproc)" \
python3 - <<'PY'
import datetime, os, statistics
f = {k: float(v) for k, v in (l.split() for l in os.environ["FIGURES"].splitlines() if l.strip())}
curl = statistics.median(float(x) for x in os.environ["CURL_RUNS"].split()) / 1048576
own = f["cold_ms"] - f["standins_ms"]
print(f"Orvanta Pro shell benchmarks, {datetime.date.today()}, {os.environ['WINE_VERSION']}, "
      f"{os.environ['CORES']}-core machine")
print("Whole-process figures (medians), measured side by side under one Wine server.\n")
print(f"Hand-off    launcher start, activate the open app window, exit  {f['handoff_ms']:8.1f} ms")
print(f"            trivial Win32 program, start and exit                {f['noop_ms']:8.1f} ms"
      f"   ratio {f['handoff_ms'] / f['noop_ms']:.2f}")
print(f"Cold start  launcher start to the app window                     {f['cold_ms']:8.1f} ms")
print(f"            engine and browser stand-ins started by hand         {f['standins_ms']:8.1f} ms"
      f"   ratio {f['cold_ms'] / f['standins_ms']:.2f}")
print(f"            the launcher's own overhead                          {own:8.1f} ms")
print(f"Download    updater, 100 MB over loopback HTTP                   {f['updater_mbps']:8.1f} MB/s")
print(f"            bare WinINet read loop                               {f['wininet_mbps']:8.1f} MB/s"
      f"   ratio {f['updater_mbps'] / f['wininet_mbps']:.2f}")
print(f"            the same loop writing to a file                      {f['wininet_file_mbps']:8.1f} MB/s"
      f"   ratio {f['updater_mbps'] / f['wininet_file_mbps']:.2f}")
print(f"            curl (native Linux)                                  {curl:8.1f} MB/s"
      f"   ratio {f['updater_mbps'] / curl:.2f}")
print(f"Size        OrvantaPro.exe                                       {int(os.environ['LAUNCHER_SIZE']) / 1024:8.1f} KB")
print(f"            updater.exe                                          {int(os.environ['UPDATER_SIZE']) / 1024:8.1f} KB")
print(f"Memory      updater working set when its window shows            {f['updater_start_ws'] / 1048576:8.1f} MB")
print(f"            updater peak working set during the download         {f['updater_peak_ws'] / 1048576:8.1f} MB")
PY
