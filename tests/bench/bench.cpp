// Benchmarks of the shell, run by scripts/bench.sh under the same Wine server
// as everything it compares against. Each figure is a whole-process figure:
// process creation under Wine, the stand-ins and the loopback service are in
// it, on both sides of every ratio.
//
// Prints one "key value" line per figure (milliseconds, MB/s, bytes) for
// bench.sh, which adds curl's figure and the sizes and prints the report:
//   noop_ms           start and exit of a trivial Win32 program (median)
//   handoff_ms        launcher start that activates the open app window (median)
//   cold_ms           launcher start to the app window (median)
//   standins_ms       engine stand-in start to its port answering, plus
//                     browser stand-in start to its window (median)
//   wininet_mbps      bare WinINet read loop over the 100 MB file (median)
//   wininet_file_mbps the same loop writing each chunk to a file (median)
//   updater_mbps      the updater's download of the same file (median)
//   updater_start_ws  the updater's working set when its window shows, bytes
//   updater_peak_ws   the updater's peak working set, bytes (largest)
// Exit code 0 when every run did what it should.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>

#include "service.h"
#include "standins.h"
#include "testsupport.h"

namespace {

const int kStartRuns = 15;
const int kColdRuns = 5;
const int kDownloadRuns = 3;
const char kBigName[] = "setup-100mb.exe";
const char kProgressClass[] = "OVUpdaterWndClass";
const int kStatusId = 1002;

double g_qpcPerMs;

double NowMs() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart / g_qpcPerMs;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Report(const char* key, double value) {
    printf("%s %.3f\n", key, value);
    fflush(stdout);
}

int Fail(const char* what) {
    fprintf(stderr, "bench: %s\n", what);
    return 1;
}

// Runs cmdLine to its end; the elapsed time, or -1 when it failed.
double TimedRun(const std::string& cmdLine, const std::string& cwd) {
    double t0 = NowMs();
    ts::Proc p = ts::Start(cmdLine, cwd.c_str());
    if (!p.process || ts::Finish(p, 30000) != 0)
        return -1;
    return NowMs() - t0;
}

void KillAll() {
    for (const char* exe :
         {"OrvantaPro.exe", "updater.exe", "OrvantaUpdater.exe", "core-engine.exe", "msedge.exe", kBigName})
        ts::KillByName(exe);
}

// ---------------------------------------------------------------------------
// Launcher: cold start and hand-off, against the stand-ins and a trivial
// program started the same way
// ---------------------------------------------------------------------------

struct Bench {
    std::string base, dataRoot, installDir, browser, launcher;
};

bool BenchLauncher(const Bench& b) {
    std::vector<double> noop, cold, standins, handoff;
    std::string noopExe = ts::Bin("bench_noop.exe");
    for (int i = 0; i < kStartRuns; ++i) {
        double ms = TimedRun("\"" + noopExe + "\"", b.base);
        if (ms < 0)
            return !Fail("the trivial program did not run");
        noop.push_back(ms);
    }
    Report("noop_ms", Median(noop));

    // Cold start: nothing runs; the launcher starts the engine and the
    // browser and finds the app window.
    for (int i = 0; i < kColdRuns; ++i) {
        KillAll();
        double t0 = NowMs();
        ts::Proc p = ts::Start("\"" + b.launcher + "\" --skip-update-check", b.installDir.c_str());
        if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000, 1))
            return !Fail("the launcher did not open the app window");
        cold.push_back(NowMs() - t0);
        if (ts::Finish(p, 10000) != 0)
            return !Fail("the launcher did not exit with 0");
    }
    Report("cold_ms", Median(cold));

    // The stand-ins' own share: the engine started as the launcher starts it,
    // until its port answers, then the browser as the launcher starts it,
    // until its window is up.
    std::string token = ts::Lines(ts::ReadFile(b.dataRoot + "\\OrvantaPro\\session.token")).at(0);
    std::string engine =
        "\"" + b.installDir + "\\core-engine.exe\" --no-browser --desktop-token=\"" + token + "\"";
    std::string app = "\"" + b.browser + "\" --app=\"http://127.0.0.1:4567/?desktop_auth=" + token + "\"";
    for (int i = 0; i < kColdRuns; ++i) {
        KillAll();
        double t0 = NowMs();
        ts::Proc e = ts::Start(engine, b.installDir.c_str());
        if (!ts::WaitUntil([] { return ts::EngineAnswers(); }, 30000, 1))
            return !Fail("the engine stand-in did not answer");
        ts::Proc w = ts::Start(app, b.base.c_str());
        if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000, 1))
            return !Fail("the browser stand-in showed no window");
        standins.push_back(NowMs() - t0);
        CloseHandle(e.process);
        CloseHandle(w.process);
    }
    Report("standins_ms", Median(standins));

    // Hand-off: the app window is open; each start activates it and exits.
    KillAll();
    ts::Run("\"" + b.launcher + "\" --skip-update-check", b.installDir.c_str(), 30000);
    if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000))
        return !Fail("no app window for the hand-off");
    size_t engines = ts::ReadRecords(ts::EngineRecordPath(b.installDir)).size();
    for (int i = 0; i < kStartRuns; ++i) {
        double ms = TimedRun("\"" + b.launcher + "\"", b.installDir);
        if (ms < 0)
            return !Fail("a hand-off did not exit with 0");
        handoff.push_back(ms);
    }
    if (ts::ReadRecords(ts::EngineRecordPath(b.installDir)).size() != engines)
        return !Fail("a hand-off started the engine");
    Report("handoff_ms", Median(handoff));
    KillAll();
    return true;
}

// ---------------------------------------------------------------------------
// Download: a bare WinINet loop and the updater over the same 100 MB file
// ---------------------------------------------------------------------------

// Reads url to its end in 32 KiB chunks and throws the bytes away, or writes
// them to toFile as the updater does.
double WinInetMBps(const std::string& url, ULONGLONG expected, const std::string& toFile = "") {
    double t0 = NowMs();
    FILE* out = toFile.empty() ? NULL : fopen(toFile.c_str(), "wb");
    HINTERNET net = InternetOpenA("OVBench/1.0", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
    HINTERNET u = net ? InternetOpenUrlA(net, url.c_str(), NULL, 0,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0)
                      : NULL;
    static char chunk[32768];
    ULONGLONG total = 0;
    DWORD n = 0;
    while (u && InternetReadFile(u, chunk, sizeof chunk, &n) && n > 0) {
        if (out && fwrite(chunk, 1, n, out) != n)
            break;
        total += n;
    }
    if (out)
        fclose(out);
    if (u)
        InternetCloseHandle(u);
    if (net)
        InternetCloseHandle(net);
    double ms = NowMs() - t0;
    return total == expected && ms > 0 ? (total / 1048576.0) / (ms / 1000.0) : -1;
}

// One update run of the real updater; its download time is taken from its
// status line: from the announcement of the release (just before the request)
// to the first text after the download.
bool UpdaterRun(const Bench& b, ULONGLONG size, double* mbps, SIZE_T* startWs, SIZE_T* peak) {
    KillAll();
    ts::WriteFile(b.installDir + "\\version.json", "{\"versionCode\": 100, \"version\": \"1.0.0\"}");
    std::string temp = b.base + "\\temp";
    ts::Proc p =
        ts::Start("\"" + b.installDir + "\\updater.exe\" --app-dir \"" + b.installDir + "\"", temp.c_str());
    if (!p.process)
        return false;
    double started = 0, ended = 0;
    HANDLE worker = NULL;
    ts::WaitUntil(
        [&] {
            HWND w = ts::FindTop(kProgressClass);
            if (!w)
                return false;
            if (!worker) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                worker = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
                PROCESS_MEMORY_COUNTERS pmc = {};
                pmc.cb = sizeof pmc;
                if (worker && GetProcessMemoryInfo(worker, &pmc, sizeof pmc))
                    *startWs = pmc.WorkingSetSize;
            }
            char text[256] = {};
            GetWindowTextA(GetDlgItem(w, kStatusId), text, sizeof text);
            if (!started && (!strncmp(text, "New release", 11) || !strncmp(text, "Applying", 8)))
                started = NowMs();
            if (started && strncmp(text, "New release", 11) && strncmp(text, "Applying", 8) &&
                strncmp(text, "Downloading", 11))
                ended = NowMs();
            return ended > 0;
        },
        120000, 2);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (worker && GetProcessMemoryInfo(worker, &pmc, sizeof pmc))
        *peak = std::max(*peak, pmc.PeakWorkingSetSize);
    // The updater goes on: the installer, then the launcher stand-in.
    if (worker) {
        WaitForSingleObject(worker, 60000);
        CloseHandle(worker);
    }
    ts::Finish(p, 1000);
    if (!ended)
        return false;
    *mbps = (size / 1048576.0) / ((ended - started) / 1000.0);
    return true;
}

bool BenchDownload(const Bench& b) {
    std::string release = ts::WinPath(ORVANTA_TEST_DIR) + "\\bench-release";
    std::string big = release + "\\downloads\\" + kBigName;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(big.c_str(), GetFileExInfoStandard, &fa))
        return !Fail("no 100 MB installer in the bench release (bench.sh makes it)");
    ULONGLONG size = ((ULONGLONG)fa.nFileSizeHigh << 32) | fa.nFileSizeLow;
    std::string url = std::string("http://127.0.0.1:5050/downloads/") + kBigName;
    ts::WriteFile(release + "\\latest.json",
                  "{\"versionCode\": 999, \"version\": \"9.9.9\", \"downloadUrl\": \"" + url + "\"}");
    if (!ts::ServiceReset() || !ts::ServiceRelease(release))
        return !Fail("the update service does not answer on 127.0.0.1:5051");

    std::vector<double> bare, updater;
    for (int i = 0; i < kDownloadRuns; ++i) {
        double mbps = WinInetMBps(url, size);
        if (mbps < 0)
            return !Fail("the WinINet loop did not read the whole file");
        bare.push_back(mbps);
    }
    Report("wininet_mbps", Median(bare));
    bare.clear();
    for (int i = 0; i < kDownloadRuns; ++i) {
        std::string file = b.base + "\\temp\\bare-download.bin";
        double mbps = WinInetMBps(url, size, file);
        DeleteFileA(file.c_str());
        if (mbps < 0)
            return !Fail("the WinINet loop did not write the whole file");
        bare.push_back(mbps);
    }
    Report("wininet_file_mbps", Median(bare));

    ts::Copy(ts::Bin("updater.exe"), b.installDir + "\\updater.exe");
    ts::InstallRecorder(b.installDir, "OrvantaPro.exe");
    SIZE_T startWs = 0, peak = 0;
    for (int i = 0; i < kDownloadRuns; ++i) {
        double mbps = 0;
        if (!UpdaterRun(b, size, &mbps, &startWs, &peak))
            return !Fail("the updater did not download the file");
        updater.push_back(mbps);
    }
    Report("updater_mbps", Median(updater));
    Report("updater_start_ws", (double)startWs);
    Report("updater_peak_ws", (double)peak);
    ts::ServiceReset();
    return true;
}

} // namespace

int main() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_qpcPerMs = f.QuadPart / 1000.0;

    // A user of its own, with Edge in its data root only.
    Bench b;
    b.base = ts::FreshDir(ts::Scratch("bench"));
    b.dataRoot = b.base + "\\data";
    b.installDir = b.base + "\\Orvanta Pro";
    ts::MakeDirs(b.dataRoot);
    ts::MakeDirs(b.base + "\\temp");
    ts::MakeDirs(b.base + "\\pf");
    SetEnvironmentVariableA("LOCALAPPDATA", b.dataRoot.c_str());
    SetEnvironmentVariableA("ProgramFiles", (b.base + "\\pf").c_str());
    SetEnvironmentVariableA("ProgramFiles(x86)", (b.base + "\\pf").c_str());
    SetEnvironmentVariableA("TEMP", (b.base + "\\temp").c_str());
    SetEnvironmentVariableA("TMP", (b.base + "\\temp").c_str());
    b.browser = ts::InstallBrowser(b.dataRoot, "edge");
    ts::MakeDirs(b.installDir);
    b.launcher = b.installDir + "\\OrvantaPro.exe";
    ts::Copy(ts::Bin("OrvantaPro.exe"), b.launcher);
    ts::InstallEngine(b.installDir, 0);

    KillAll();
    bool ok = BenchLauncher(b) && BenchDownload(b);
    KillAll();
    return ok ? 0 : 1;
}
