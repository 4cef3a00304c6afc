// Benchmarks of the shell, run by scripts/bench.sh under the same Wine server
// as everything it compares against. Each figure is a whole-process figure:
// process creation under Wine, the stand-ins and the loopback service are in
// it, on both sides of every ratio.
//
// The sides of each ratio run in alternation, one round after another (A B
// A B ...), so that a slow moment of this shared machine falls on both sides
// of a pair; bench.sh takes the medians of the per-pair ratios. Prints one
// line per round, "<group> key=value ...", and bench.sh prints the report:
//   handoff  noop_ms      start and exit of a trivial Win32 program
//            activate_ms  start and exit of a minimal program that loads
//                         user32, finds the app window and activates it: the
//                         least a hand-off needs
//            handoff_ms   launcher start that activates the open app window
//   cold     skip_ms      launcher start to the app window, no update check
//            standins_ms  engine stand-in start to its port answering, plus
//                         browser stand-in start to its window
//            live_ms      launcher start to the app window with the update
//                         check against the local HTTPS service, no update
//            down_ms      the same with the service's ports closed
//   download bare_mbps    bare WinINet read loop over the 100 MB file
//            file_mbps    the same loop writing each chunk to a file
//            checked_mbps the same loop writing and also hashing each chunk
//                         (CNG's SHA-256 on a second thread, the updater's
//                         provider): the least a checked download does
//            sha_mbps     CNG's SHA-256 alone over the file in memory: the
//                         ceiling of any download that checks every byte
//            curl_mbps    curl (native Linux, started from here), when given
//            updater_mbps the updater's download of the same file
//            baseline_mbps
//                         another build's updater, when given: the same
//                         download before and after a change
//   memory   start_ws     the updater's working set when its window shows
//            peak_ws      its peak working set during the downloads (largest)
//   ota      window_ms, downloaded_ms, installing_ms,
//            complete_ms, hidden_ms, relaunched_ms, app_ms, updater_end_ms
//                         the whole update of release 1.3.0 to 1.3.1 from the
//                         double-click: when the progress window shows, each
//                         of its steps begins, the window closes, the new
//                         launcher runs, the app window of 1.3.1 is up and
//                         the updater has ended
// Usage: bench.exe [CURL [BASELINE]]
//   CURL      the Unix path of curl, run through Wine ("" for none)
//   BASELINE  the Unix path of another build's updater.exe
// Exit code 0 when every run did what it should.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <functional>

#include "service.h"
#include "signing.h"
#include "standins.h"
#include "testsupport.h"

namespace {

// Multiples of the number of sides: each side runs in each place alike.
const int kHandoffRounds = 18;
const int kColdRounds = 8;
const int kOtaRounds = 5;
const char kBigName[] = "setup-100mb.exe";
const char kProgressClass[] = "OVUpdaterWndClass";
const int kStatusId = 1002;
const int kHttpsPort = 5443;
const int kHttpPort = 5050;
const std::string kProductDir = "C:\\Program Files\\Orvanta Pro";

double g_qpcPerMs;

double NowMs() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart / g_qpcPerMs;
}

// One output line: a round of one group, every side of its ratios.
class Round {
  public:
    explicit Round(const char* group) : line_(group) {}
    void Add(const char* key, double value) {
        char item[96];
        snprintf(item, sizeof item, " %s=%.3f", key, value);
        line_ += item;
    }
    void Print() const {
        printf("%s\n", line_.c_str());
        fflush(stdout);
    }

  private:
    std::string line_;
};

bool Fail(const std::string& what) {
    fprintf(stderr, "bench: %s\n", what.c_str());
    return false;
}

// One side of a ratio: its key, how to take the figure (-1 when the run
// failed) and what to say then.
struct Side {
    const char* key;
    std::function<double()> take;
    const char* failure;
};

// Rounds of every side once. Round i starts with side i and goes round, so
// that over the rounds each side runs in each place alike and what a run
// leaves behind (warm caches, processes still being torn down) favours none.
// Rounds that are run but not counted: the first starts after a fresh Wine
// server take several times as long as the later ones (its caches fill).
const int kWarmUpRounds = 2;

bool TakeRounds(const char* group, int rounds, const std::vector<Side>& sides) {
    for (int i = -kWarmUpRounds; i < rounds; ++i) {
        Round r(group);
        for (size_t k = 0; k < sides.size(); ++k) {
            const Side& side = sides[(i + kWarmUpRounds + k) % sides.size()];
            double value = side.take();
            if (value < 0)
                return Fail(side.failure);
            r.Add(side.key, value);
        }
        if (i >= 0)
            r.Print();
    }
    return true;
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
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
    for (const char* exe : {"OrvantaPro.exe", "updater.exe", "OrvantaUpdater.exe", "core-engine.exe",
                            "msedge.exe", "OrvantaPro-Setup-v9.9.9.exe", "OrvantaPro-Setup-v1.3.1.exe"})
        ts::KillByName(exe);
}

// Every file an updater left in the temporary folder ("OrvantaPro-<hash>
// .partial", held and renamed installers): each measured update downloads the
// whole file, none resumes an earlier one.
void ClearDownloads(const std::string& tempDir) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((tempDir + "\\OrvantaPro-*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        DeleteFileA((tempDir + "\\" + fd.cFileName).c_str());
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

// The status line of the updater's progress window, "" without one.
std::string ProgressStatus(HWND window) {
    char text[256] = {};
    GetWindowTextA(GetDlgItem(window, kStatusId), text, sizeof text);
    return text;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

struct Bench {
    std::string base, dataRoot, temp, installDir, browser, launcher, curl;
    std::string baselineUpdater; // another build's updater.exe, or ""
};

// ---------------------------------------------------------------------------
// Launcher: hand-off against a trivial program; cold start against the
// stand-ins, with the update check against a live and a closed service
// ---------------------------------------------------------------------------

// A launcher start with nothing running, to the app window of the browser it
// starts; -1 when it failed.
double ColdStart(const Bench& b, const char* args) {
    KillAll();
    double t0 = NowMs();
    ts::Proc p = ts::Start(Quoted(b.launcher) + args, b.installDir.c_str());
    if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000, 1))
        return -1;
    double ms = NowMs() - t0;
    return ts::Finish(p, 10000) == 0 ? ms : -1;
}

// The stand-ins' own share of a cold start: the engine started as the
// launcher starts it, until its port answers, then the browser as the
// launcher starts it, until its window is up; -1 when one failed.
double StandIns(const Bench& b) {
    KillAll();
    std::string token = ts::Lines(ts::ReadFile(b.dataRoot + "\\OrvantaPro\\session.token")).at(0);
    std::string engine =
        Quoted(b.installDir + "\\core-engine.exe") + " --no-browser --desktop-token=\"" + token + "\"";
    std::string app = Quoted(b.browser) + " --app=\"http://127.0.0.1:4567/?desktop_auth=" + token + "\"";
    double t0 = NowMs();
    ts::Proc e = ts::Start(engine, b.installDir.c_str());
    if (!ts::WaitUntil([] { return ts::EngineAnswers(); }, 30000, 1))
        return -1;
    ts::Proc w = ts::Start(app, b.base.c_str());
    if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000, 1))
        return -1;
    return NowMs() - t0;
}

bool ServicePortsOpen(bool open) {
    return ts::ServicePort(kHttpsPort, open) && ts::ServicePort(kHttpPort, open);
}

size_t ManifestRequests() {
    size_t n = 0;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        n += r.path == ts::kManifestPath;
    return n;
}

bool BenchHandoff(const Bench& b) {
    KillAll();
    ts::Run(Quoted(b.launcher) + " --skip-update-check", b.installDir.c_str(), 30000);
    if (!ts::WaitUntil([] { return ts::FindAppWindow() != NULL; }, 30000))
        return Fail("no app window for the hand-off");
    size_t engines = ts::ReadRecords(ts::EngineRecordPath(b.installDir)).size();
    std::string noop = Quoted(ts::Bin("bench_noop.exe"));
    std::string activate = Quoted(ts::Bin("bench_activate.exe"));
    if (!TakeRounds("handoff", kHandoffRounds,
                    {{"noop_ms", [&] { return TimedRun(noop, b.base); }, "the trivial program did not run"},
                     {"activate_ms", [&] { return TimedRun(activate, b.base); },
                      "the minimal program did not find and activate the app window"},
                     {"handoff_ms", [&] { return TimedRun(Quoted(b.launcher), b.installDir); },
                      "a hand-off did not exit with 0"}}))
        return false;
    if (ts::ReadRecords(ts::EngineRecordPath(b.installDir)).size() != engines)
        return Fail("a hand-off started the engine");
    KillAll();
    return true;
}

// The installed release is the one the service offers: the check finds no
// update and the start goes on.
bool BenchColdStart(const Bench& b, const std::string& current) {
    ts::WriteFile(b.installDir + "\\version.json", "{\"versionCode\": 131, \"version\": \"1.3.1\"}");
    if (!ts::ServiceReset() || !ts::ServiceRelease(current))
        return Fail("the update service does not answer on 127.0.0.1:5051");
    // One start not counted: the session token and Wine's caches are made.
    if (ColdStart(b, " --skip-update-check") < 0)
        return Fail("the launcher did not open the app window");
    auto down = [&] {
        if (!ServicePortsOpen(false))
            return -1.0;
        double ms = ColdStart(b, "");
        return ServicePortsOpen(true) ? ms : -1;
    };
    if (!TakeRounds(
            "cold", kColdRounds,
            {{"skip_ms", [&] { return ColdStart(b, " --skip-update-check"); },
              "the launcher did not open the app window"},
             {"standins_ms", [&] { return StandIns(b); }, "the engine or browser stand-in did not come up"},
             {"live_ms", [&] { return ColdStart(b, ""); },
              "the launcher with the check did not open the app window"},
             {"down_ms", down, "the launcher with the service down did not open the app window"}}))
        return false;
    // Each start with the service up asked it once, and none handed over.
    if (ManifestRequests() != (size_t)(kColdRounds + kWarmUpRounds) || ts::FindTop(kProgressClass))
        return Fail("the update check did not ask the service once per start, or an updater ran");
    KillAll();
    return true;
}

// ---------------------------------------------------------------------------
// Download: a bare WinINet loop, curl and the updater over the same 100 MB
// file
// ---------------------------------------------------------------------------

// SHA-256 through the system's CNG, the provider the updater hashes with,
// on a thread of its own one chunk behind the caller (two buffers): the
// least a download that checks its bytes has to spend beside its reads.
class HashBeside {
  public:
    HashBeside() {
        if (BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0 ||
            BCryptCreateHash(alg_, &hash_, NULL, 0, NULL, 0, 0) != 0)
            return;
        work_ = CreateEventA(NULL, FALSE, FALSE, NULL);
        idle_ = CreateEventA(NULL, FALSE, TRUE, NULL);
        thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
    }
    ~HashBeside() {
        if (thread_) {
            WaitForSingleObject(idle_, INFINITE);
            stop_ = true;
            SetEvent(work_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        for (HANDLE h : {work_, idle_})
            if (h)
                CloseHandle(h);
        if (hash_)
            BCryptDestroyHash(hash_);
        if (alg_)
            BCryptCloseAlgorithmProvider(alg_, 0);
    }
    // Hands a chunk over once the one before it is hashed: the caller may
    // then reuse that one's buffer.
    bool Add(const char* data, DWORD size) {
        if (!thread_)
            return false;
        WaitForSingleObject(idle_, INFINITE);
        data_ = data;
        size_ = size;
        SetEvent(work_);
        return ok_;
    }
    bool Finish(unsigned char digest[32]) {
        if (!thread_)
            return false;
        WaitForSingleObject(idle_, INFINITE);
        SetEvent(idle_);
        return ok_ && BCryptFinishHash(hash_, digest, 32, 0) == 0;
    }

  private:
    static DWORD WINAPI Run(LPVOID self) {
        HashBeside* h = (HashBeside*)self;
        for (;;) {
            WaitForSingleObject(h->work_, INFINITE);
            if (h->stop_)
                return 0;
            if (BCryptHashData(h->hash_, (PUCHAR)h->data_, h->size_, 0) != 0)
                h->ok_ = false;
            SetEvent(h->idle_);
        }
    }
    BCRYPT_ALG_HANDLE alg_ = NULL;
    BCRYPT_HASH_HANDLE hash_ = NULL;
    HANDLE work_ = NULL, idle_ = NULL, thread_ = NULL;
    const char* data_ = NULL;
    DWORD size_ = 0;
    volatile bool stop_ = false, ok_ = true;
};

// Reads url to its end in 32 KiB reads and throws the bytes away, or writes
// them to toFile; with sha256, also hashes them beside the reads and checks
// the digest. MB/s, or -1 when not every byte came (or the digest differs).
double WinInetMBps(const std::string& url, ULONGLONG expected, const std::string& toFile = "",
                   const std::string& sha256 = "") {
    double t0 = NowMs();
    FILE* out = toFile.empty() ? NULL : fopen(toFile.c_str(), "wb");
    HINTERNET net = InternetOpenA("OVBench/1.0", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
    HINTERNET u = net ? InternetOpenUrlA(net, url.c_str(), NULL, 0,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0)
                      : NULL;
    // The hash takes 256 KiB at a time, as the updater's largest pieces: each
    // hand-over is a round trip to its thread, too costly per read.
    const DWORD kRead = 32768;
    static char pieces[2][8 * kRead];
    HashBeside* hash = sha256.empty() ? NULL : new HashBeside;
    ULONGLONG total = 0;
    DWORD n = 0, filled = 0;
    int k = 0;
    while (u && InternetReadFile(u, pieces[k] + filled, kRead, &n) && n > 0) {
        if (out && fwrite(pieces[k] + filled, 1, n, out) != n)
            break;
        filled += n;
        total += n;
        if (filled + kRead > sizeof pieces[k]) {
            if (hash && !hash->Add(pieces[k], filled))
                break;
            k ^= 1;
            filled = 0;
        }
    }
    if (hash) {
        unsigned char digest[32];
        if ((filled && !hash->Add(pieces[k], filled)) || !hash->Finish(digest) ||
            ts::Hex(digest, sizeof digest) != sha256)
            total = 0;
        delete hash;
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

// CNG's SHA-256 alone over bytes already in memory, in the updater's
// largest pieces: no download that checks every byte can be faster. MB/s,
// or -1 when the digest differs.
double Sha256MBps(const std::string& data, const std::string& sha256) {
    const size_t kPiece = 262144;
    double t0 = NowMs();
    HashBeside hash;
    for (size_t at = 0; at < data.size(); at += kPiece)
        if (!hash.Add(data.data() + at, (DWORD)std::min(kPiece, data.size() - at)))
            return -1;
    unsigned char digest[32];
    if (!hash.Finish(digest) || ts::Hex(digest, sizeof digest) != sha256)
        return -1;
    double ms = NowMs() - t0;
    return ms > 0 ? (data.size() / 1048576.0) / (ms / 1000.0) : -1;
}

// curl's own figure for the download (its speed_download), or -1. Wine
// starts a Unix program given by its Unix path, but the handle it returns is
// signalled at once: curl's end is the line it writes last.
double CurlMBps(const Bench& b, const std::string& url, ULONGLONG expected) {
    std::string outPath = b.temp + "\\curl-figures.txt";
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, NULL);
    if (out == INVALID_HANDLE_VALUE)
        return -1;
    std::string cmd = Quoted(b.curl) + " -s -o /dev/null -w \"%{size_download} %{speed_download}\\n\" " + url;
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessA(NULL, buf.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    CloseHandle(out);
    if (!started)
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string line;
    ts::WaitUntil(
        [&] {
            line = ts::ReadFile(outPath);
            return !line.empty() && line.back() == '\n';
        },
        60000, 20);
    double size = 0, speed = 0;
    if (sscanf(line.c_str(), "%lf %lf", &size, &speed) != 2 || size != (double)expected)
        return -1;
    return speed / 1048576.0;
}

// One update run of the real updater; its download time is taken from its
// status line: from the announcement of the release (just before the request)
// to the text that counts the whole file. Read every 20 ms: each reading of
// another process's window text is a message to that window's thread, and a
// tighter poll slowed the very download it timed (0.60 to 0.64 of the file
// loop read every 2 ms, 0.74 every 20 ms), for at most 20 ms of error at
// either end.
// The updater started is exe, for the install directory.
double UpdaterMBps(const Bench& b, const std::string& exe, ULONGLONG size, SIZE_T* startWs, SIZE_T* peak) {
    KillAll();
    ClearDownloads(b.temp);
    ts::WriteFile(b.installDir + "\\version.json", "{\"versionCode\": 100, \"version\": \"1.0.0\"}");
    ts::Proc p = ts::Start(Quoted(exe) + " --app-dir " + Quoted(b.installDir), b.temp.c_str());
    if (!p.process)
        return -1;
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
            std::string text = ProgressStatus(w);
            bool before = StartsWith(text, "New release") || StartsWith(text, "Applying");
            if (!started && before)
                started = NowMs();
            // The end: the text that counts the whole file (shown once the last
            // chunk is written and hashed), or any text after the download.
            // The updater then holds that text up a moment for the eye; that
            // pause is not the download's.
            double got = 0, total = -1;
            bool whole = sscanf(text.c_str(), "Downloading v%*[^:]: %lf MB / %lf MB", &got, &total) == 2 &&
                         got >= total;
            if (started && !before && (whole || !StartsWith(text, "Downloading")))
                ended = NowMs();
            return ended > 0;
        },
        120000, 20);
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
    return ended ? (size / 1048576.0) / ((ended - started) / 1000.0) : -1;
}

// The release (made by bench.sh) offers the 100 MB installer over plain HTTP,
// signed, with its hash.
bool BenchDownload(const Bench& b) {
    std::string release = ts::WinPath(ORVANTA_TEST_DIR) + "\\bench-release";
    std::string big = release + "\\downloads\\" + kBigName;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(big.c_str(), GetFileExInfoStandard, &fa) ||
        !ts::Exists(release + "\\latest.json.sig"))
        return Fail("no signed release of the 100 MB installer in " + release + " (bench.sh makes it)");
    ULONGLONG size = ((ULONGLONG)fa.nFileSizeHigh << 32) | fa.nFileSizeLow;
    std::string url = std::string(ts::kServiceHttp) + "/downloads/" + kBigName;
    if (!ts::ServiceReset() || !ts::ServiceRelease(release))
        return Fail("the update service does not answer on 127.0.0.1:5051");

    ts::InstallRecorder(b.installDir, "OrvantaPro.exe");
    std::string file = b.temp + "\\bare-download.bin";
    std::string bytes = ts::ReadFile(big);
    std::string sha256 = ts::Sha256Hex(bytes);
    if (bytes.size() != size || sha256.empty())
        return Fail("cannot read " + big);
    SIZE_T startWs = 0, peak = 0;
    std::vector<Side> sides = {
        {"bare_mbps", [&] { return WinInetMBps(url, size); }, "the WinINet loop did not read the whole file"},
        {"file_mbps",
         [&] {
             double mbps = WinInetMBps(url, size, file);
             DeleteFileA(file.c_str());
             return mbps;
         },
         "the WinINet loop did not write the whole file"},
        {"checked_mbps",
         [&] {
             double mbps = WinInetMBps(url, size, file, sha256);
             DeleteFileA(file.c_str());
             return mbps;
         },
         "the WinINet loop did not write and hash the whole file"},
        {"sha_mbps", [&] { return Sha256MBps(bytes, sha256); }, "the hash of the file in memory differs"},
        {"updater_mbps",
         [&] { return UpdaterMBps(b, b.installDir + "\\updater.exe", size, &startWs, &peak); },
         "the updater did not download the file"},
    };
    if (!b.curl.empty())
        sides.push_back(
            {"curl_mbps", [&] { return CurlMBps(b, url, size); }, "curl did not download the whole file"});
    // The baseline's memory is not reported.
    SIZE_T baselineWs = 0, baselinePeak = 0;
    if (!b.baselineUpdater.empty())
        sides.push_back({"baseline_mbps",
                         [&] { return UpdaterMBps(b, b.baselineUpdater, size, &baselineWs, &baselinePeak); },
                         "the baseline updater did not download the file"});
    // Each side leads one round.
    if (!TakeRounds("download", (int)sides.size(), sides))
        return false;
    Round m("memory");
    m.Add("start_ws", (double)startWs);
    m.Add("peak_ws", (double)peak);
    m.Print();
    return true;
}

// ---------------------------------------------------------------------------
// Over the air: release 1.3.0 installed by its installer, release 1.3.1 (the
// release command's) served unpaced over HTTPS, from the double-click to the
// app window of 1.3.1
// ---------------------------------------------------------------------------

#ifdef ORVANTA_INSTALLER_130

void UninstallProduct() {
    std::string u = kProductDir + "\\Uninstall.exe";
    if (ts::Exists(u))
        ts::Run(Quoted(u) + " /S _?=" + kProductDir, NULL, 60000);
    ts::RemoveTree(kProductDir);
}

bool ProductIs(const char* code) {
    return ts::ReadFile(kProductDir + "\\version.json").find(std::string("\"versionCode\": ") + code) !=
           std::string::npos;
}

// The steps of the progress window, by the start of their status text. The
// announcement and the download of a small installer on loopback pass too
// fast to be seen by polling; the final "Downloading" text is skipped as well.
struct Step {
    const char* key;
    const char* status;
};
const Step kSteps[] = {
    {"downloaded_ms", "Download verified"},
    {"installing_ms", "Installing"},
    {"complete_ms", "Update complete"},
};
const size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

// The update from the release that setup installs (version code from) to
// the one the service offers (to), timed from the double-click: r gets the
// steps' times, and appMs (if given) the app window's. Gives up after
// timeoutMs.
bool OtaRun(const Bench& b, const std::string& setup, const char* from, const char* to, DWORD timeoutMs,
            Round* r, double* appMs = nullptr) {
    KillAll();
    UninstallProduct();
    ClearDownloads(b.temp);
    if (ts::Run(Quoted(setup) + " /S", NULL, 120000) != 0 || !ProductIs(from))
        return Fail(std::string("the release of code ") + from + " did not install");

    double t0 = NowMs();
    ts::Proc first = ts::Start(Quoted(kProductDir + "\\OrvantaPro.exe"), kProductDir.c_str());
    if (!first.process)
        return Fail("the installed launcher could not be started");
    double window = 0, hidden = 0, relaunched = 0, app = 0, updaterEnd = 0, at[kStepCount] = {};
    HANDLE updater = NULL;
    ts::WaitUntil(
        [&] {
            double now = NowMs() - t0;
            HWND w = ts::FindTop(kProgressClass);
            bool visible = w && IsWindowVisible(w);
            if (visible && !window) {
                window = now;
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                updater = OpenProcess(SYNCHRONIZE, FALSE, pid);
            }
            std::string status = visible ? ProgressStatus(w) : "";
            for (size_t i = 0; i < kStepCount; ++i)
                if (!at[i] && StartsWith(status, kSteps[i].status))
                    at[i] = now;
            // After "Update complete": the window closes, the updater starts
            // the new launcher (the first one ended long before).
            if (at[kStepCount - 1] && !hidden && !visible)
                hidden = now;
            if (at[kStepCount - 1] && !relaunched && !ts::PidsByName("OrvantaPro.exe").empty())
                relaunched = now;
            if (!app && ts::FindAppWindow())
                app = now;
            if (!updaterEnd && updater && WaitForSingleObject(updater, 0) == WAIT_OBJECT_0)
                updaterEnd = now;
            return app && updaterEnd;
        },
        timeoutMs, 2);
    if (updater)
        CloseHandle(updater);
    ts::Finish(first, 5000);
    if (!window || !app || !updaterEnd || !ProductIs(to))
        return Fail(std::string("the update to code ") + to + " did not end with its app window");
    r->Add("window_ms", window);
    for (size_t i = 0; i < kStepCount; ++i) {
        if (!at[i])
            return Fail(std::string("the progress window never showed \"") + kSteps[i].status + "\"");
        r->Add(kSteps[i].key, at[i]);
    }
    r->Add("hidden_ms", hidden);
    r->Add("relaunched_ms", relaunched);
    r->Add("app_ms", app);
    r->Add("updater_end_ms", updaterEnd);
    if (appMs)
        *appMs = app;
    return true;
}

bool BenchOverTheAir(const Bench& b, const std::string& release131) {
    if (!ts::ServiceReset() || !ts::ServiceRelease(release131))
        return Fail("the update service does not answer on 127.0.0.1:5051");
    bool ok = true;
    for (int i = 0; ok && i < kOtaRounds; ++i) {
        Round r("ota");
        ok = OtaRun(b, ts::WinPath(ORVANTA_INSTALLER_130), "130", "131", 60000, &r);
        if (ok)
            r.Print();
    }
    KillAll();
    UninstallProduct();
    return ok;
}

// ---------------------------------------------------------------------------
// Patch against full: release 1.3.1 with the 40 MB engine installed, release
// 1.3.2 (about 1 % of the engine's bytes changed, and the programs' version)
// offered with its patch installer, as the release command wrote it, or
// without (the same document without the patch keys, signed again). The
// silent install of each on the client, and the whole update from the
// double-click to the app window of 1.3.2 with both downloads paced at
// 1 MB/s. The two sides alternate.
// ---------------------------------------------------------------------------

const int kPatchApplyRounds = 3;
const int kPatchOtaRounds = 2;
// 64 KiB every 64 ms: 1 MiB/s (1.05 MB/s).
const char kPacedMode[] = "slow=64,chunk=65536";
const DWORD kPacedUpdateMs = 180000;

// A silent install of setup over release 1.3.1, timed (-1 when it failed).
double InstallOver131(const std::string& setup131, const std::string& setup) {
    KillAll();
    UninstallProduct();
    if (ts::Run(Quoted(setup131) + " /S", NULL, 120000) != 0 || !ProductIs("131"))
        return -1;
    DWORD ms = 0;
    if (ts::Run(Quoted(setup) + " /S", NULL, 120000, &ms) != 0 || !ProductIs("132"))
        return -1;
    return ms;
}

bool BenchPatch(const Bench& b, const std::string& withPatch, const std::string& fullOnly) {
    const std::string data = ts::WinPath(ORVANTA_TEST_DIR);
    const std::string setup131 = data + "\\big-release-131\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
    const std::string full = withPatch + "\\downloads\\OrvantaPro-Setup-v1.3.2.exe";
    const std::string patch = withPatch + "\\downloads\\OrvantaPro-Patch-v1.3.1-v1.3.2.exe";
    if (!TakeRounds(
            "patchapply", kPatchApplyRounds,
            {{"patch_ms", [&] { return InstallOver131(setup131, patch); }, "the patch did not install"},
             {"full_ms", [&] { return InstallOver131(setup131, full); },
              "the full installer did not install"}}))
        return false;
    for (int i = 0; i < kPatchOtaRounds; ++i) {
        Round r("patchota");
        for (int k = 0; k < 2; ++k) {
            const bool patchSide = (i + k) % 2 == 0;
            if (!ts::ServiceReset() || !ts::ServiceRelease(patchSide ? withPatch : fullOnly))
                return Fail("the update service does not answer on 127.0.0.1:5051");
            ts::ServiceSet("/downloads/OrvantaPro-Setup-v1.3.2.exe", 0, kPacedMode);
            ts::ServiceSet("/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe", 0, kPacedMode);
            // The over-the-air flow before accepted 1.3.1's documents, whose
            // sequences (the clock's) lie above these releases' fixed ones:
            // this user starts without floors, as on a machine of 1.3.1.
            for (const char* floor : {"update.sequence", "update.timestamp"})
                DeleteFileA((b.dataRoot + "\\OrvantaPro\\" + floor).c_str());
            Round steps("patchsteps");
            double app = 0;
            if (!OtaRun(b, setup131, "131", "132", kPacedUpdateMs, &steps, &app))
                return false;
            bool patchAsked = false, fullAsked = false;
            for (const ts::ServiceRequest& q : ts::ServiceRequests()) {
                patchAsked |= q.path == "/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe";
                fullAsked |= q.path == "/downloads/OrvantaPro-Setup-v1.3.2.exe";
            }
            if (patchAsked != patchSide || fullAsked == patchSide)
                return Fail(patchSide ? "the update did not take the patch alone"
                                      : "the update took a patch");
            r.Add(patchSide ? "patch_ms" : "full_ms", app);
        }
        r.Print();
    }
    KillAll();
    UninstallProduct();
    return true;
}

#else

bool BenchOverTheAir(const Bench&, const std::string&) {
    fprintf(stderr, "bench: no product installer in this build (makensis): over-the-air flow not measured\n");
    return true;
}

bool BenchPatch(const Bench&, const std::string&, const std::string&) {
    return true;
}

#endif

} // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_qpcPerMs = f.QuadPart / 1000.0;

    // A user of its own, with Edge in its data root only.
    Bench b;
    b.base = ts::FreshDir(ts::Scratch("bench"));
    b.dataRoot = b.base + "\\data";
    b.temp = b.base + "\\temp";
    b.installDir = b.base + "\\Orvanta Pro";
    if (argc > 1 && argv[1][0])
        b.curl = ts::WinPath(argv[1]);
    // Started from a folder of its own (it moves itself to the temporary
    // folder like this build's updater and works on the install directory).
    if (argc > 2 && argv[2][0]) {
        b.baselineUpdater = b.base + "\\baseline\\updater.exe";
        ts::MakeDirs(b.base + "\\baseline");
        if (!ts::Copy(ts::WinPath(argv[2]), b.baselineUpdater)) {
            Fail(std::string("no baseline updater at ") + argv[2]);
            return 1;
        }
    }
    ts::MakeDirs(b.dataRoot);
    ts::MakeDirs(b.temp);
    ts::MakeDirs(b.base + "\\pf");
    SetEnvironmentVariableA("LOCALAPPDATA", b.dataRoot.c_str());
    SetEnvironmentVariableA("ProgramFiles", (b.base + "\\pf").c_str());
    SetEnvironmentVariableA("ProgramFiles(x86)", (b.base + "\\pf").c_str());
    SetEnvironmentVariableA("TEMP", b.temp.c_str());
    SetEnvironmentVariableA("TMP", b.temp.c_str());
    b.browser = ts::InstallBrowser(b.dataRoot, "edge");
    ts::MakeDirs(b.installDir);
    b.launcher = b.installDir + "\\OrvantaPro.exe";
    ts::Copy(ts::Bin("OrvantaPro.exe"), b.launcher);
    ts::Copy(ts::Bin("updater.exe"), b.installDir + "\\updater.exe");
    ts::InstallEngine(b.installDir, 0);

    // Release 1.3.1 as the release command wrote it: the installed release
    // of the update check, and the update of the over-the-air flow.
    std::string release131 = ts::WinPath(ORVANTA_TEST_DIR) + "\\system-release";
    if (!ts::Exists(release131 + "\\latest.json.sig")) {
        Fail("no release 1.3.1 in " + release131 + " (bench.sh has the release command write it)");
        return 1;
    }

    // Release 1.3.2 of the 40 MB engine, with its patch from 1.3.1 and, in
    // a copy, without (argument 3: that copy's folder).
    const std::string withPatch = ts::WinPath(ORVANTA_TEST_DIR) + "\\big-release-132";
    const std::string fullOnly = argc > 3 && argv[3][0] ? ts::WinPath(argv[3]) : "";

    KillAll();
    bool ok = BenchHandoff(b) && BenchColdStart(b, release131) && BenchDownload(b) &&
              BenchOverTheAir(b, release131) && (fullOnly.empty() || BenchPatch(b, withPatch, fullOnly));
    KillAll();
    ts::ServiceReset();
    return ok ? 0 : 1;
}
