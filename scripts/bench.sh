#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds, and prints from one
# run, measured side by side under the same Wine server:
#   hand-off    a launcher start that activates the open app window, against
#               a trivial Win32 program's start and exit, and against a
#               minimal program that loads user32, finds the same window and
#               activates it (the least a hand-off needs);
#   cold start  a launcher start to the app window, against the stand-in
#               engine's and browser's own start (the rest is the launcher's);
#   pre-flight  the same cold start with the update check against the local
#               HTTPS update service, live with no update and with its ports
#               closed, against the cold start without the check;
#   download    the updater's download of a 100 MB installer, against a bare
#               WinINet read loop (without and with writing the file, and
#               writing and hashing it with the system's SHA-256 as the
#               updater does), that hash alone over the file in memory, and
#               curl, from the same loopback server;
#   over the air  release 1.3.0 installed by its installer, release 1.3.1
#               written by the release command and served unpaced: the
#               double-click to the app window of 1.3.1, step by step, with
#               the updater's fixed pauses apart;
#   patch       releases 1.3.1 and 1.3.2 with the 40 MB engine (1.3.2 changes
#               about 1 % of its bytes and the programs' version), written by
#               the release command, 1.3.2 with its patch installer: the patch
#               installer's size against the full installer's, the time the
#               release command takes to make it, its silent install over
#               1.3.1 against the full installer's, and the whole update from
#               the double-click to the app window over a link paced at
#               1 MB/s, with the patch against without it;
#   sizes of the executables and the updater's memory in the download.
# The two sides of each ratio run in alternation (A B A B ...), the order
# turning each round; each side's median and the median, min and max of the
# per-pair ratios are printed. The raw figures, one round a line, are kept in
# build/testdata/bench-figures.txt.
# Whole-process figures: Wine's process start, the stand-ins and the Python
# service are in them, on both sides of each ratio. Nothing here passes or
# fails on speed; the exit code says only whether every run did its work.
set -euo pipefail
# Usage: bench.sh [--baseline-updater PATH]
#   PATH  another build's updater.exe (built with this build's keys, e.g. a
#         worktree of an older commit whose build/keys is a copy of this
#         one's): its download runs paired with this updater's, for a before
#         and after of a change.
baseline=""
if [ "${1:-}" = "--baseline-updater" ]; then
    baseline="$(realpath "${2:?bench.sh: --baseline-updater needs a path}")"
    [ -f "$baseline" ] || { echo "bench.sh: no file $baseline" >&2; exit 2; }
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
export ORVANTA_BUILD_DIR="$build"

bash "$root/scripts/build.sh" >/dev/null

state="$build/service"
keys="$build/keys"
release="$build/testdata/bench-release"
big="$release/downloads/setup-100mb.exe"
release131="$build/testdata/system-release"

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
# Its release document, with the installer's hash and length and a fresh
# sequence, signed by the first pinned release key, as the release
# command writes and signs one.
now=$(date -u +%s)
cat >"$release/latest.json" <<EOF
{
  "versionCode": 999,
  "version": "9.9.9",
  "downloadUrl": "http://127.0.0.1:5050/downloads/setup-100mb.exe",
  "sha256": "$(sha256sum "$big" | cut -d' ' -f1)",
  "size": $(stat -c %s "$big"),
  "sequence": $now
}
EOF
openssl dgst -sha256 -sign "$keys/release1.pem" -out "$release/latest.json.sig" "$release/latest.json"
openssl dgst -sha256 -verify "$keys/release1.pub" -signature "$release/latest.json.sig" "$release/latest.json" \
    >/dev/null
# The timestamp that vouches for it, signed by the first pinned timestamp key.
cat >"$release/timestamp.json" <<EOF
{
  "release_sha256": "$(sha256sum "$release/latest.json" | cut -d' ' -f1)",
  "sequence": $now,
  "expires": $((now + 86400))
}
EOF
openssl dgst -sha256 -sign "$keys/timestamp1.pem" -out "$release/timestamp.json.sig" "$release/timestamp.json"

# Release 1.3.1, written by the release command exactly as the test suite's
# fixture writes it, and the releases with the 40 MB engine: 1.3.1, and 1.3.2
# with its patch installer.
mkdir -p "$state"
if ! (cd "$build" && ctest -R '^(system_release_131|big_release_131|big_release_132)$' --output-on-failure \
    >"$state/release-131.log" 2>&1); then
    cat "$state/release-131.log" >&2
    exit 1
fi
big131="$build/testdata/big-release-131"
big132="$build/testdata/big-release-132"
patch_exe="$big132/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe"
full_exe="$big132/downloads/OrvantaPro-Setup-v1.3.2.exe"

# 1.3.2 without its patch: the same release document without the patch
# keys, signed again, and a timestamp of the same sequence and expiry for it.
full_only="$build/testdata/bench-release-132-full"
rm -rf "$full_only"
mkdir -p "$full_only/downloads"
cp "$full_exe" "$full_only/downloads/"
sed -e '/"patch[A-Za-z0-9]*":/d' -e 's/^\(  "sequence": [0-9]*\),$/\1/' "$big132/latest.json" >"$full_only/latest.json"
if grep -q patch "$full_only/latest.json"; then
    echo "bench: the patch keys stayed in $full_only/latest.json" >&2
    exit 1
fi
openssl dgst -sha256 -sign "$keys/release1.pem" -out "$full_only/latest.json.sig" "$full_only/latest.json"
number() { grep -o "\"$1\": [0-9]*" "$2" | grep -o '[0-9]*$'; }
printf '{\n  "release_sha256": "%s",\n  "sequence": %s,\n  "expires": %s\n}\n' \
    "$(sha256sum "$full_only/latest.json" | cut -d' ' -f1)" "$(number sequence "$big132/timestamp.json")" \
    "$(number expires "$big132/timestamp.json")" >"$full_only/timestamp.json"
openssl dgst -sha256 -sign "$keys/timestamp1.pem" -out "$full_only/timestamp.json.sig" "$full_only/timestamp.json"

# The release command's part in making the patch installer, three times: the
# previous release's installer unpacked, the patches made (GenPat), the
# installer packed (makensis), from 1.3.2's programs as staged for its own
# installer (unpacked from it here).
patch_work="$state/patch-bench"
rm -rf "$patch_work"
mkdir -p "$patch_work/stage"
7z x -y -o"$patch_work/unpacked" "$full_exe" OrvantaPro.exe.staged updater.exe.staged core-engine.exe.staged \
    >/dev/null
for f in OrvantaPro.exe updater.exe core-engine.exe; do mv "$patch_work/unpacked/$f.staged" "$patch_work/stage/$f"; done
cmake -DSTAGE_DIR="$patch_work/stage" -P "$root/packaging/payload-sizes.cmake"
make_patch_s=()
for _ in 1 2 3; do
    start=$(date +%s%N)
    bash "$root/packaging/make-patch.sh" "$big131/downloads/OrvantaPro-Setup-v1.3.1.exe" "$patch_work/stage" \
        "$patch_work/work" "$patch_work/out" -- -DVERSION=1.3.2 -DVERSION_CODE=132 -DSEQUENCE=1001 \
        -DFILE_VERSION=1.3.2.0 -DSTAGE_DIR="$patch_work/stage" -DICON="$root/resources/app.ico" >/dev/null
    make_patch_s+=("$((($(date +%s%N) - start) / 1000000))")
done

bash "$root/tests/service/start-service.sh" "$state" "$build/tests/service/trustca.exe" "$build/wine-run.sh" \
    "$keys" >/dev/null

echo "Running the benchmarks (about eight minutes)..." >&2
figures="$("$build/wine-run.sh" "$build/bin/bench.exe" "$(command -v curl || true)" "$baseline" "$full_only")"
# Every run's figure, one round a line, for a closer look.
echo "$figures" >"$build/testdata/bench-figures.txt"

# The updater's fixed pauses, as its source names them.
pause() {
    local ms
    ms="$(cat "$root"/updater/*.cpp | sed -n "s/^static const DWORD $1 = \([0-9]*\);.*/\1/p")"
    [ -n "$ms" ] || { echo "bench: $1 not found in updater/" >&2; exit 1; }
    echo "$ms"
}

closing="$(pause kPauseClosingMs)"
complete="$(pause kPauseCompleteMs)"
relaunch="$(pause kPauseRelaunchMs)"
# Not one of the pauses, but a wait on the way too: the last "Downloading"
# text is held for as long as any other, up to this (left out when absent).
held="$(cat "$root"/updater/*.cpp | sed -n 's/^static const DWORD kFinalStateMs = \([0-9]*\);.*/\1/p')"

FIGURES="$figures" PAUSE_CLOSING="$closing" PAUSE_COMPLETE="$complete" PAUSE_RELAUNCH="$relaunch" HELD="$held" \
OTA_SIZE="$(stat -c %s "$release131/downloads/OrvantaPro-Setup-v1.3.1.exe")" \
PATCH_SIZE="$(stat -c %s "$patch_exe")" FULL_SIZE="$(stat -c %s "$full_exe")" MAKE_PATCH_MS="${make_patch_s[*]}" \
LAUNCHER_SIZE="$(stat -c %s "$build/bin/OrvantaPro.exe")" UPDATER_SIZE="$(stat -c %s "$build/bin/updater.exe")" \
WINE_VERSION="$(wine --version 2>/dev/null)" CORES="$(nproc)" \
python3 - <<'PY'
import datetime, os, statistics

env = os.environ
rounds = {}
for line in env["FIGURES"].splitlines():
    group, *items = line.split()
    rounds.setdefault(group, []).append({k: float(v) for k, v in (i.split("=") for i in items)})


def side(group, key):
    return statistics.median(r[key] for r in rounds[group])


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))}  [{fmt.format(min(values))} to {fmt.format(max(values))}]"


def row(head, what, value):
    print(f"{head:<13}{what:<64}{value}")


def ratio(group, a, b, what="ratio"):
    row("", what, spread([r[a] / r[b] for r in rounds[group]], "{:.2f}"))


def difference(group, a, b, what):
    row("", what, spread([r[a] - r[b] for r in rounds[group]], "{:.1f} ms"))


print(f"Orvanta Pro shell benchmarks, {datetime.date.today()}, {env['WINE_VERSION']}, "
      f"{env['CORES']}-core machine")
print("Whole-process figures under one Wine server. The two sides of each ratio run in alternation")
print("(A B A B ...): each side's median, then the median [min to max] of the per-pair figures.\n")

n = len(rounds["handoff"])
row("Hand-off", "launcher start, activate the open app window, exit", f"{side('handoff', 'handoff_ms'):.1f} ms")
row(f"({n} rounds)", "trivial Win32 program, start and exit", f"{side('handoff', 'noop_ms'):.1f} ms")
ratio("handoff", "handoff_ms", "noop_ms", "ratio to the trivial program")
row("", "minimal program: user32, find and activate the same window", f"{side('handoff', 'activate_ms'):.1f} ms")
ratio("handoff", "handoff_ms", "activate_ms", "ratio to the minimal program")
difference("handoff", "handoff_ms", "activate_ms", "the launcher's own work beyond it")

n = len(rounds["cold"])
row("Cold start", "launcher start to the app window, no update check", f"{side('cold', 'skip_ms'):.1f} ms")
row(f"({n} rounds)", "engine and browser stand-ins started by hand", f"{side('cold', 'standins_ms'):.1f} ms")
ratio("cold", "skip_ms", "standins_ms")
difference("cold", "skip_ms", "standins_ms", "the launcher's own overhead")
row("Pre-flight", "the same with the check, HTTPS service live, no update", f"{side('cold', 'live_ms'):.1f} ms")
ratio("cold", "live_ms", "skip_ms", "ratio to the start without the check")
difference("cold", "live_ms", "skip_ms", "the check's cost")
row("", "the same with the check, service down (ports closed)", f"{side('cold', 'down_ms'):.1f} ms")
ratio("cold", "down_ms", "skip_ms", "ratio to the start without the check")
difference("cold", "down_ms", "skip_ms", "the check's cost")

n = len(rounds["download"])
row("Download", "updater, 100 MB over loopback HTTP", f"{side('download', 'updater_mbps'):.1f} MB/s")
row(f"({n} rounds)", "bare WinINet read loop", f"{side('download', 'bare_mbps'):.1f} MB/s")
ratio("download", "updater_mbps", "bare_mbps")
row("", "the same loop writing to a file", f"{side('download', 'file_mbps'):.1f} MB/s")
ratio("download", "updater_mbps", "file_mbps")
row("", "the same loop writing and hashing (CNG SHA-256, second thread)", f"{side('download', 'checked_mbps'):.1f} MB/s")
ratio("download", "updater_mbps", "checked_mbps")
row("", "CNG SHA-256 alone over the file in memory", f"{side('download', 'sha_mbps'):.1f} MB/s")
ratio("download", "updater_mbps", "sha_mbps")
ratio("download", "file_mbps", "sha_mbps", "the file loop's ratio to it")
if "baseline_mbps" in rounds["download"][0]:
    row("", "the baseline updater (--baseline-updater)", f"{side('download', 'baseline_mbps'):.1f} MB/s")
    ratio("download", "updater_mbps", "baseline_mbps", "this updater's ratio to it")
if "curl_mbps" in rounds["download"][0]:
    row("", "curl (native Linux)", f"{side('download', 'curl_mbps'):.1f} MB/s")
    ratio("download", "updater_mbps", "curl_mbps")

if "ota" in rounds:
    closing, complete, relaunch = (int(env[k]) for k in ("PAUSE_CLOSING", "PAUSE_COMPLETE", "PAUSE_RELAUNCH"))
    ota = rounds["ota"]
    at = lambda key, what: row("", what, spread([r[key] for r in ota], "{:.0f} ms"))
    row("Over the air", f"1.3.0 installed, 1.3.1 offered; times since the double-click ({len(ota)} runs)", "")
    at("window_ms", "progress window shown (launcher, its check, updater moved)")
    at("downloaded_ms", f"manifest, signature, installer ({int(env['OTA_SIZE']) / 1024:.0f} KB) fetched, checked")
    at("installing_ms", f"processes closed (\"Installing...\"), pause {closing} ms in it")
    at("complete_ms", "installer done (\"Update complete!\")")
    at("hidden_ms", f"progress window hidden, pause {complete} ms in it")
    at("relaunched_ms", "launcher of 1.3.1 started by the updater")
    at("app_ms", "app window of 1.3.1")
    at("updater_end_ms", "updater ended")
    row("", f"the updater's fixed pauses on the way: {closing} + {complete} ms; its relaunch pause", "")
    row("", f"of {relaunch} ms comes after the new launcher's start, not on the way", "")
    if env["HELD"]:
        row("", f"(and the last \"Downloading\" text is held up to {env['HELD']} ms)", "")
    row("", "double-click to the app window without those pauses",
        spread([r["app_ms"] - closing - complete for r in ota], "{:.0f} ms"))

if "patchapply" in rounds:
    patch, full = int(env["PATCH_SIZE"]), int(env["FULL_SIZE"])
    row("Patch", "1.3.1 -> 1.3.2, 40 MB engine with 1 % of its bytes changed", "")
    row("", "patch installer", f"{patch / 1024:.0f} KB")
    row("", "full installer", f"{full / 1048576:.1f} MB")
    row("", "the patch installer's share of the full installer", f"{patch / full * 100:.2f} %")
    made = [int(x) / 1000 for x in env["MAKE_PATCH_MS"].split()]
    row("", f"release command: patch installer made ({len(made)} runs)", spread(made, "{:.2f} s"))
    n = len(rounds["patchapply"])
    row(f"({n} rounds)", "silent install over 1.3.1: the patch installer", f"{side('patchapply', 'patch_ms'):.0f} ms")
    row("", "silent install over 1.3.1: the full installer", f"{side('patchapply', 'full_ms'):.0f} ms")
    ratio("patchapply", "patch_ms", "full_ms")
    n = len(rounds["patchota"])
    row(f"({n} rounds)", "whole update at 1 MB/s, double-click to app window: patch",
        f"{side('patchota', 'patch_ms') / 1000:.1f} s")
    row("", "the same without the patch (full installer)", f"{side('patchota', 'full_ms') / 1000:.1f} s")
    ratio("patchota", "patch_ms", "full_ms")

row("Size", "OrvantaPro.exe", f"{int(env['LAUNCHER_SIZE']) / 1024:.1f} KB")
row("", "updater.exe", f"{int(env['UPDATER_SIZE']) / 1024:.1f} KB")
mem = rounds["memory"][0]
row("Memory", "updater working set when its window shows", f"{mem['start_ws'] / 1048576:.1f} MB")
row("", "updater peak working set during the download", f"{mem['peak_ws'] / 1048576:.1f} MB")
PY
