// The product installer's staged install and swap, cut off the hard way:
// release 1.3.1, whose engine is 40 MB of random bytes, installed over 1.3.0
// and ended with TerminateProcess (as a crash would end it) at moments spread
// over the whole install; a power cut of the whole Wine machine at every
// rename, link and delete of the swap and of its undo; a file taken while it
// stages; a disk that is or becomes full. Whatever happens, every program
// file is a whole file of one of the two releases, the folder holds one whole
// release or the swap journal, and the next installer run (the kept copy,
// without the network) leaves the whole new release.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "product_setup.h"
#include "testsupport.h"

namespace {

const char kJournal[] = "swap.journal";
// The files of a release, as the installer swaps them.
const char* const kReleaseFiles[] = {"OrvantaPro.exe", "updater.exe", "core-engine.exe", "Uninstall.exe",
                                     "version.json"};
const DWORD kExitFileInUse = 32;
const DWORD kExitStagingFailed = 112;

struct Release {
    std::string name, setup;
    std::map<std::string, std::string> files; // name -> bytes
};

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Runs a release's installer silently into dir; its exit code.
DWORD InstallInto(const Release& r, const std::string& dir, DWORD* ms = nullptr) {
    return ts::Run(Quoted(r.setup) + " /S /D=" + dir, nullptr, 120000, ms);
}

// Which whole release dir holds: the release's name, or what is wrong.
std::string WhichRelease(const std::string& dir, const Release* const* releases, size_t count) {
    std::map<std::string, std::string> found;
    for (const char* f : kReleaseFiles)
        found[f] = ts::ReadFile(dir + "\\" + f);
    for (size_t i = 0; i < count; ++i) {
        bool whole = true;
        for (const char* f : kReleaseFiles)
            whole = whole && found[f] == releases[i]->files.at(f);
        if (whole)
            return releases[i]->name;
    }
    std::string what = "no whole release:";
    for (const char* f : kReleaseFiles) {
        // A file with the same bytes in several releases belongs to "any".
        std::string owner = ts::Exists(dir + "\\" + f) ? "neither" : "missing";
        for (size_t i = 0; i < count; ++i)
            if (found[f] == releases[i]->files.at(f))
                owner = owner == "neither" ? releases[i]->name : "any";
        what += std::string(" ") + f + "=" + owner;
    }
    return what;
}

// Files in dir that only an install in progress, or one cut off, leaves:
// the journal and the staged and older copies.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string n = fd.cFileName;
        auto endsWith = [&](const char* tail) {
            size_t len = strlen(tail);
            return n.size() > len && n.compare(n.size() - len, len, tail) == 0;
        };
        if (n == kJournal || endsWith(".staged") || endsWith(".old"))
            names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

double NowMs() {
    static LARGE_INTEGER freq = {};
    if (!freq.QuadPart)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart * 1000.0 / freq.QuadPart;
}

class ReleaseSwap : public ::testing::Test {
  protected:
    static Release s_old, s_new;
    const Release* const both[2] = {&s_old, &s_new};
    const std::string dir = ts::Scratch("swap install dir");

    // The two releases' files: the programs as staged for each installer,
    // version.json as each writes it, and the uninstaller as each writes it
    // (known only once it has been written: a clean install of each).
    static void SetUpTestSuite() {
        const struct {
            Release* r;
            const char *name, *setup, *stage;
            std::string json;
        } releases[] = {
            {&s_old, ORVANTA_OLD_VERSION, ORVANTA_OLD_SETUP, ORVANTA_OLD_STAGE,
             "{\"versionCode\": " + std::to_string(ORVANTA_OLD_CODE) +
                 ", \"version\": \"" ORVANTA_OLD_VERSION "\"}"},
            {&s_new, ORVANTA_NEW_VERSION, ORVANTA_NEW_SETUP, ORVANTA_NEW_STAGE,
             "{\"versionCode\": " + std::to_string(ORVANTA_NEW_CODE) +
                 ", \"version\": \"" ORVANTA_NEW_VERSION "\", \"sequence\": " +
                 std::to_string(ORVANTA_NEW_SEQUENCE) + "}"},
        };
        const std::string dir = ts::Scratch("swap reference dir");
        for (const auto& r : releases) {
            r.r->name = r.name;
            r.r->setup = ts::WinPath(r.setup);
            for (const char* f : {"OrvantaPro.exe", "updater.exe", "core-engine.exe"})
                r.r->files[f] = ts::ReadFile(ts::WinPath(r.stage) + "\\" + f);
            r.r->files["version.json"] = r.json;
            ps::RemoveRegistration();
            ts::RemoveTree(dir);
            if (InstallInto(*r.r, dir) == 0)
                r.r->files["Uninstall.exe"] = ts::ReadFile(dir + "\\Uninstall.exe");
        }
        ts::RemoveTree(dir);
        ps::RemoveRegistration();
    }

    void SetUp() override {
        for (const Release* r : both)
            for (const char* f : kReleaseFiles)
                ASSERT_FALSE(r->files.at(f).empty()) << r->name << " " << f;
        ps::RemoveRegistration();
        ts::RemoveTree(dir);
    }
    void TearDown() override {
        ps::RemoveInstall(dir);
    }

    // Release 1.3.0 installed in dir, nothing else of an install there.
    void InstallOld() {
        ASSERT_EQ(InstallInto(s_old, dir), 0u);
        ASSERT_EQ(WhichRelease(dir, both, 2), s_old.name);
        ASSERT_EQ(Join(Leftovers(dir)), "");
    }
};
Release ReleaseSwap::s_old, ReleaseSwap::s_new;

// What an outside observer sees of one install, in ms since its start: the
// first staged copy, the journal's life (the time in which files of two
// releases are mixed) and the end. The watcher polls as fast as it can.
struct Timeline {
    double staged = -1, journal = -1, journalGone = -1, end = -1;
};
Timeline WatchInstall(ts::Proc& p, const std::string& dir) {
    Timeline t;
    const std::string journal = dir + "\\" + kJournal, staged = dir + "\\OrvantaPro.exe.staged";
    double t0 = NowMs();
    for (;;) {
        double now = NowMs() - t0;
        if (t.staged < 0 && ts::Exists(staged))
            t.staged = now;
        bool j = ts::Exists(journal);
        if (j && t.journal < 0)
            t.journal = now;
        if (!j && t.journal >= 0 && t.journalGone < 0)
            t.journalGone = now;
        if (WaitForSingleObject(p.process, 0) == WAIT_OBJECT_0) {
            t.end = NowMs() - t0;
            return t;
        }
        if (now > 120000)
            return t;
    }
}

// How long the swap takes against the whole install. Printed, not judged.
TEST_F(ReleaseSwap, SwapTakesAFractionOfTheInstall) {
    const int kRounds = 3;
    for (int i = 0; i < kRounds; ++i) {
        InstallOld();
        DWORD plain = 0;
        ASSERT_EQ(InstallInto(s_new, dir, &plain), 0u);
        InstallOld();
        ts::Proc p = ts::Start(Quoted(s_new.setup) + " /S /D=" + dir);
        ASSERT_NE(p.process, nullptr);
        Timeline t = WatchInstall(p, dir);
        EXPECT_EQ(ts::Finish(p, 1000), 0u);
        EXPECT_EQ(WhichRelease(dir, both, 2), s_new.name);
        EXPECT_EQ(Join(Leftovers(dir)), "");
        std::printf(
            "1.3.0 -> 1.3.1 (engine %zu bytes): whole install %lu ms unwatched; watched: staging from "
            "%.0f ms, journal present %.1f ms to %.1f ms (the swap: %.1f ms), end %.0f ms\n",
            s_new.files.at("core-engine.exe").size(), plain, t.staged, t.journal, t.journalGone,
            t.journal >= 0 && t.journalGone >= 0 ? t.journalGone - t.journal : -1.0, t.end);
    }
}

// Starts a release's installer into dir and ends it with TerminateProcess
// after atMs, or, with a trigger, the moment that file appears in dir (the
// watcher polls as fast as it can). False when the installer had ended on
// its own first.
bool CutOff(const Release& r, const std::string& dir, DWORD atMs, const char* trigger) {
    ts::Proc p = ts::Start(Quoted(r.setup) + " /S /D=" + dir);
    if (!p.process)
        return false;
    if (trigger) {
        const std::string path = dir + "\\" + trigger;
        while (!ts::Exists(path) && WaitForSingleObject(p.process, 0) == WAIT_TIMEOUT) {
        }
    } else {
        WaitForSingleObject(p.process, atMs);
    }
    bool ended = WaitForSingleObject(p.process, 0) == WAIT_OBJECT_0;
    TerminateProcess(p.process, 0xDEAD);
    WaitForSingleObject(p.process, 10000);
    return !ended;
}

// Cut off at moments spread over the whole install: one whole release, or
// the journal and, after the next run, the whole new release. The next run
// also leaves nothing of the run it follows. (Every step of the swap itself
// is cut in EveryCutOfTheSwapLeavesWholeFiles below.)
TEST_F(ReleaseSwap, CutOffAtAnyMomentLeavesOneWholeRelease) {
    // The spread: the shorter of two whole installs over 1.3.0.
    DWORD whole = 0;
    for (int i = 0; i < 2; ++i) {
        InstallOld();
        DWORD ms = 0;
        ASSERT_EQ(InstallInto(s_new, dir, &ms), 0u);
        whole = i == 0 ? ms : std::min(whole, ms);
    }
    const int kCuts = 16;
    std::map<std::string, int> tally;
    for (int i = 0; i < kCuts; ++i) {
        const DWORD at = (DWORD)((i + 0.5) * whole / kCuts);
        const std::string moment = std::to_string(at) + " ms";
        SCOPED_TRACE("cut off " + moment);
        InstallOld();

        const bool cut = CutOff(s_new, dir, at, nullptr);
        const std::string left = Join(Leftovers(dir));
        const bool journal = ts::Exists(dir + "\\" + kJournal);
        const std::string release = WhichRelease(dir, both, 2);
        std::string outcome = journal ? "journal present, files " + release : release;
        std::printf("%s: %s%s; left: %s\n", moment.c_str(),
                    cut ? "" : "ended before the cut: ", outcome.c_str(), left.c_str());
        ++tally[!cut ? "ended before the cut" : journal ? "journal present" : release];
        if (!journal) {
            EXPECT_TRUE(release == s_old.name || release == s_new.name) << release;
        }

        ASSERT_EQ(InstallInto(s_new, dir), 0u) << "the run after the cut";
        EXPECT_EQ(WhichRelease(dir, both, 2), s_new.name) << "after the run that followed the cut";
        EXPECT_EQ(Join(Leftovers(dir)), "");
    }
    std::printf("whole install %lu ms; %d cuts:", whole, kCuts);
    for (const auto& kv : tally)
        std::printf(" %s %d,", kv.first.c_str(), kv.second);
    std::printf("\n");
}

// The lock check comes before anything is written, so a file taken later,
// while the engine is being staged, makes its rename in the swap fail. The
// swap is then reversed: the older release whole, its registration and
// shortcuts as they were, nothing staged left.
TEST_F(ReleaseSwap, AFileTakenWhileStagingReversesTheSwap) {
    for (const char* taken : {"core-engine.exe", "version.json"}) {
        SCOPED_TRACE(taken);
        ts::RemoveTree(dir);
        InstallOld();
        const std::vector<std::string> before = ps::InstalledState(dir);

        ts::Proc p = ts::Start(Quoted(s_new.setup) + " /S /D=" + dir);
        ASSERT_NE(p.process, nullptr);
        ASSERT_TRUE(ts::WaitUntil([&] { return ts::Exists(dir + "\\core-engine.exe.staged"); }, 60000, 5));
        // Readers and writers are let in; renaming and deleting are not.
        HANDLE held = CreateFileA((dir + "\\" + taken).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DWORD code = ts::Finish(p, 120000);
        bool staging = ts::Exists(dir + "\\core-engine.exe.staged");
        CloseHandle(held);
        if (code == 0 && !staging)
            GTEST_SKIP() << "the swap was done before the file could be taken";
        EXPECT_EQ(code, kExitFileInUse);
        EXPECT_EQ(WhichRelease(dir, both, 2), s_old.name);
        // The taken file got its second name "<name>.old" before its rename
        // failed; a name of a file that is held cannot be deleted, so that
        // one stays for the next run to remove.
        const std::string second = dir + "\\" + taken + ".old";
        EXPECT_EQ(Join(Leftovers(dir)), std::string(taken) + ".old");
        EXPECT_TRUE(ts::ReadFile(second) == ts::ReadFile(dir + "\\" + taken));
        DeleteFileA(second.c_str());
        EXPECT_TRUE(ps::InstalledState(dir) == before) << "the installed state changed";
    }
}

// A small tmpfs, mounted by the test through the Linux side of Wine (it
// needs root and the right to mount), appears on the Z: drive: a disk that
// can be full. Unmounted lazily, since Wine may still look at the folder.
class SmallDisk {
  public:
    explicit SmallDisk(const char* size) : unix_(std::string(ORVANTA_TEST_DIR) + "/small-disk") {
        std::string out;
        ts::LinuxShell("umount -l '" + unix_ + "' 2>/dev/null; mkdir -p '" + unix_ +
                           "' && mount -t tmpfs -o size=" + size + " orvanta-small-disk '" + unix_ +
                           "' && echo MOUNTED",
                       &out);
        mounted_ = out.find("MOUNTED") != std::string::npos;
        error_ = out;
    }
    ~SmallDisk() {
        if (mounted_)
            ts::LinuxShell("umount -l '" + unix_ + "'");
    }
    bool Mounted() const {
        return mounted_;
    }
    const std::string& Error() const {
        return error_;
    }
    std::string WinDir() const {
        return ts::WinPath(unix_.c_str());
    }

  private:
    std::string unix_, error_;
    bool mounted_ = false;
};

// Writes zeros into path until the disk refuses more; the bytes written.
ULONGLONG FillDisk(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    std::vector<char> block(1 << 20);
    ULONGLONG total = 0;
    for (size_t size = block.size(); size >= 4096;) {
        DWORD n = 0;
        if (WriteFile(f, block.data(), (DWORD)size, &n, nullptr) && n == size)
            total += n;
        else
            size /= 2;
    }
    CloseHandle(f);
    return total;
}

// A disk too small for the staged copies, and one that fills up while the
// engine is staged: the older release stays whole with its registration
// and shortcuts, nothing staged is left, and the exit code says so.
TEST_F(ReleaseSwap, AFullDiskChangesNothing) {
    const struct {
        const char* what;
        const char* size;
        bool fillWhileStaging;
    } cases[] = {
        {"too small for the staged copies", "24m", false},
        {"filled while the engine is staged", "96m", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk(c.size);
        if (!disk.Mounted())
            GTEST_SKIP()
                << "no small tmpfs could be mounted here (the test needs root and the right to mount): "
                << disk.Error();
        const std::string app = disk.WinDir() + "\\Orvanta Pro";
        ASSERT_EQ(InstallInto(s_old, app), 0u);
        ASSERT_EQ(WhichRelease(app, both, 2), s_old.name);
        const std::vector<std::string> before = ps::InstalledState(app);

        ts::Proc p = ts::Start(Quoted(s_new.setup) + " /S /D=" + app);
        ASSERT_NE(p.process, nullptr);
        ULONGLONG filled = 0;
        if (c.fillWhileStaging) {
            ASSERT_TRUE(ts::WaitUntil([&] { return ts::Exists(app + "\\OrvantaPro.exe.staged"); }, 60000, 5));
            filled = FillDisk(disk.WinDir() + "\\filler.bin");
        }
        DWORD code = ts::Finish(p, 120000);
        std::printf("%s: exit code %lu, %llu bytes of filler\n", c.what, code, filled);
        if (c.fillWhileStaging && code == 0)
            GTEST_SKIP() << "the installer had staged everything before the disk was full";
        EXPECT_EQ(code, kExitStagingFailed);
        EXPECT_EQ(WhichRelease(app, both, 2), s_old.name);
        EXPECT_EQ(Join(Leftovers(app)), "");
        EXPECT_TRUE(ps::InstalledState(app) == before) << "the installed state changed";

        for (const std::string& lnk : ps::Links())
            DeleteFileA(lnk.c_str());
        ps::RemoveRegistration();
        ts::RemoveTree(disk.WinDir() + "\\Orvanta Pro");
        DeleteFileA((disk.WinDir() + "\\filler.bin").c_str());
    }
}

// The next run repairs a cut-off swap before it does anything of its own.
// Its own install then fails here (the disk is full, so nothing can be
// staged), which shows what the repair alone left: the swap finished from
// the staged files, one whole 1.3.1, with no journal, staged or older copies
// left, whichever release's installer ran. A journal without its "end" line
// (one cut off while it was written, before any rename; made here by
// removing the line from a journal cut off before its first rename) is
// dropped instead, and 1.3.0 stays.
TEST_F(ReleaseSwap, ACutOffSwapIsFinishedBeforeTheNextRunStages) {
    const struct {
        const char* trigger;
        bool journalCutShort;
        const Release* next;
        const Release* left; // the release left, given a whole journal
    } cases[] = {
        {kJournal, false, &s_new, &s_new},
        {"OrvantaPro.exe.old", false, &s_new, &s_new},
        {"core-engine.exe.old", false, &s_new, &s_new},
        {"version.json.old", false, &s_new, &s_new},
        {"core-engine.exe.old", false, &s_old, &s_new},
        {kJournal, true, &s_new, &s_old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("cut off when ") + c.trigger + " appeared" +
                     (c.journalCutShort ? ", journal without its end" : "") + ", then the installer of " +
                     c.next->name);
        SmallDisk disk("96m");
        if (!disk.Mounted())
            GTEST_SKIP()
                << "no small tmpfs could be mounted here (the test needs root and the right to mount): "
                << disk.Error();
        const std::string app = disk.WinDir() + "\\Orvanta Pro";
        // The watcher may see the file only after the swap is done; a few
        // tries give a cut inside it.
        bool inSwap = false;
        for (int attempt = 0; attempt < 5 && !inSwap; ++attempt) {
            ts::RemoveTree(app);
            ASSERT_EQ(InstallInto(s_old, app), 0u);
            inSwap = CutOff(s_new, app, 0, c.trigger) && ts::Exists(app + "\\" + kJournal);
            // A journal cut short stands for one cut off before any rename.
            if (inSwap && c.journalCutShort)
                inSwap = WhichRelease(app, both, 2) == s_old.name;
        }
        if (!inSwap)
            GTEST_SKIP() << "no cut landed inside the swap in 5 tries";
        std::printf("%s: cut off with %s (files %s); left: %s\n", c.trigger, kJournal,
                    WhichRelease(app, both, 2).c_str(), Join(Leftovers(app)).c_str());

        // The installer renames its journal into place whole; should one
        // without its end be found all the same, no rename had been made
        // and 1.3.0 must stay.
        const std::string journal = ts::ReadFile(app + "\\" + kJournal);
        const size_t end = journal.rfind("end\r\n");
        if (c.journalCutShort && end != std::string::npos) {
            ASSERT_TRUE(ts::WriteFile(app + "\\" + kJournal, journal.substr(0, end)));
        }
        const bool whole = end != std::string::npos && !c.journalCutShort;
        const Release* left = whole ? c.left : &s_old;
        std::printf("  journal %s\n", whole ? "whole" : "without its end");

        const ULONGLONG filled = FillDisk(disk.WinDir() + "\\filler.bin");
        ASSERT_GT(filled, 0u);
        EXPECT_EQ(InstallInto(*c.next, app), kExitStagingFailed);
        EXPECT_EQ(WhichRelease(app, both, 2), left->name);
        EXPECT_EQ(Join(Leftovers(app)), "");

        for (const std::string& lnk : ps::Links())
            DeleteFileA(lnk.c_str());
        ps::RemoveRegistration();
    }
}

// A second Wine machine whose power the test cuts (power-cut.sh): its own
// prefix and server, so that cutting it leaves the machine this test runs on
// alone. Its install folder is C:\orvanta-cut there and a folder under the
// build tree here.
class CutMachine {
  public:
    static constexpr const char* kDir = "C:\\orvanta-cut";
    static constexpr const char* kKeptSetup = "C:\\orvanta-cut\\repair\\OrvantaPro-Setup.exe";

    std::string HostDir() const {
        return ts::WinPath((std::string(ORVANTA_POWER_CUT_ROOT) + "/prefix/drive_c/orvanta-cut").c_str());
    }
    std::string UnixDir() const {
        return std::string(ORVANTA_POWER_CUT_ROOT) + "/prefix/drive_c/orvanta-cut";
    }
    // Runs power-cut.sh with env (assignments) before it; the line of its
    // output that starts with key ("exit=", "cut=", ...), or what it printed
    // when there is none.
    std::string Script(const std::string& env, const std::string& args, const char* key,
                       DWORD timeoutMs = 180000) const {
        std::string out;
        if (!ts::LinuxShell(env + " bash '" ORVANTA_POWER_CUT_SCRIPT "' " + args, &out, timeoutMs))
            return "no end within " + std::to_string(timeoutMs) + " ms: " + out;
        for (const std::string& line : ts::Lines(out))
            if (line.rfind(key, 0) == 0)
                return line;
        return out;
    }
    std::string Root() const {
        return "'" ORVANTA_POWER_CUT_ROOT "'";
    }
    // "/S /D=C:\orvanta-cut" with setup, a Windows path of that machine.
    // The result: "exit=<code>", "cut=<the call stopped>", or what went
    // wrong.
    std::string Install(const std::string& setup, const std::string& env = "") const {
        std::string out;
        const std::string args = "run " + Root() + " '" + setup + "' '" + kDir + "'";
        if (!ts::LinuxShell(env + " bash '" ORVANTA_POWER_CUT_SCRIPT "' " + args, &out, 180000))
            return "no end: " + out;
        for (const std::string& line : ts::Lines(out))
            if (line.rfind("exit=", 0) == 0 || line.rfind("cut=", 0) == 0)
                return line;
        return out;
    }
};

// One call of the cut machine's server, as strace logs it: the call and the
// names inside the install folder of its paths ("" for a path elsewhere).
struct ServerCall {
    std::string call, from, to;
    bool operator==(const ServerCall& o) const {
        return call == o.call && from == o.from && to == o.to;
    }
};
std::string Describe(const ServerCall& c) {
    return c.call + " " + c.from + (c.to.empty() ? "" : " -> " + c.to);
}

// `rename("/…/orvanta-cut/a", "/…/orvanta-cut/b") = 0` -> {rename, a, b}.
bool ParseCall(const std::string& line, ServerCall* c) {
    const size_t open = line.find('(');
    if (open == std::string::npos || open == 0)
        return false;
    c->call = line.substr(0, open);
    std::vector<std::string> names;
    for (size_t q = line.find('"', open); q != std::string::npos && names.size() < 2;) {
        const size_t end = line.find('"', q + 1);
        if (end == std::string::npos)
            return false;
        const std::string path = line.substr(q + 1, end - q - 1);
        const char* const kFolder = "/orvanta-cut/";
        const size_t at = path.find(kFolder);
        names.push_back(at == std::string::npos ? "" : path.substr(at + strlen(kFolder)));
        q = line.find('"', end + 1);
    }
    if (names.empty())
        return false;
    c->from = names[0];
    c->to = names.size() > 1 ? names[1] : "";
    return true;
}
std::vector<ServerCall> ParseTrace(const std::string& log) {
    std::vector<ServerCall> calls;
    for (const std::string& line : ts::Lines(log)) {
        ServerCall c;
        if (ParseCall(line, &c))
            calls.push_back(c);
    }
    return calls;
}

// The swap's steps as the server carries them out, each a cut point: the
// swap forward, and its undo when the rename of version.json fails (a file
// taken while the installer stages). Each step cut off must leave every
// program file whole; the table must hold every rename, link and delete of
// the swap, which the traced runs check.
const char* const kForward = "swap";
const char* const kUndo = "undo";
const struct {
    const char* direction;
    ServerCall step;
} kCutTable[] = {
    {kForward, {"rename", "swap.journal.staged", "swap.journal"}},
    {kForward, {"link", "OrvantaPro.exe", "OrvantaPro.exe.old"}},
    {kForward, {"rename", "OrvantaPro.exe.staged", "OrvantaPro.exe"}},
    {kForward, {"link", "updater.exe", "updater.exe.old"}},
    {kForward, {"rename", "updater.exe.staged", "updater.exe"}},
    {kForward, {"link", "core-engine.exe", "core-engine.exe.old"}},
    {kForward, {"rename", "core-engine.exe.staged", "core-engine.exe"}},
    {kForward, {"link", "Uninstall.exe", "Uninstall.exe.old"}},
    {kForward, {"rename", "Uninstall.exe.staged", "Uninstall.exe"}},
    {kForward, {"link", "version.json", "version.json.old"}},
    {kForward, {"rename", "version.json.staged", "version.json"}},
    {kForward, {"unlink", "swap.journal", ""}},
    // The journal is gone; the shortcuts and the uninstall entry are not yet
    // rewritten.
    {kForward, {"unlink", "OrvantaPro.exe.old", ""}},
    {kUndo, {"link", "Uninstall.exe", "Uninstall.exe.staged"}},
    {kUndo, {"rename", "Uninstall.exe.old", "Uninstall.exe"}},
    {kUndo, {"link", "core-engine.exe", "core-engine.exe.staged"}},
    {kUndo, {"rename", "core-engine.exe.old", "core-engine.exe"}},
    {kUndo, {"link", "updater.exe", "updater.exe.staged"}},
    {kUndo, {"rename", "updater.exe.old", "updater.exe"}},
    {kUndo, {"link", "OrvantaPro.exe", "OrvantaPro.exe.staged"}},
    {kUndo, {"rename", "OrvantaPro.exe.old", "OrvantaPro.exe"}},
    // Undone: 1.3.0 whole again, the journal still there.
    {kUndo, {"unlink", "swap.journal", ""}},
};

// Names of the files in dir, sorted.
std::vector<std::string> FileNames(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// A power cut (the whole Wine machine killed) at each step of the swap
// table: every program file is then present and a whole file of 1.3.0 or
// 1.3.1, the installer of 1.3.1 is kept, and the kept installer, run as the
// updater runs it and without a network, leaves the whole 1.3.1 and nothing
// of the cut-off run. Each step's place among the server's calls comes from
// a traced run that is not cut; each cut checks that the call it stopped is
// that step.
TEST_F(ReleaseSwap, EveryCutOfTheSwapLeavesWholeFiles) {
    const CutMachine m;
    ASSERT_EQ(m.Script("", "prefix " + m.Root(), "ready", 120000), "ready");
    const std::string host = m.HostDir(), prepared = m.UnixDir() + ".prepared";
    const std::string newSetup = ts::WinPath(ORVANTA_NEW_SETUP);
    const std::string newSetupBytes = ts::ReadFile(s_new.setup), oldSetupBytes = ts::ReadFile(s_old.setup);
    const std::string kept = host + "\\repair\\OrvantaPro-Setup.exe";

    // 1.3.0 installed, and kept, once; each run starts from a copy.
    ts::RemoveTree(host);
    ASSERT_EQ(m.Install(ts::WinPath(ORVANTA_OLD_SETUP)), "exit=0");
    ASSERT_EQ(WhichRelease(host, both, 2), s_old.name);
    ASSERT_TRUE(ts::ReadFile(kept) == oldSetupBytes) << "1.3.0 did not keep its installer";
    const std::string restore = "restore '" + m.UnixDir() + "' '" + prepared + "'";
    ASSERT_EQ(m.Script("", restore, "restored"), "restored");
    const std::string reset = "restore '" + prepared + "' '" + m.UnixDir() + "'";

    // The holder takes version.json once the first file is staged, so that
    // its rename fails and the swap is undone.
    const std::string hold = "CUT_HOLD='" + ts::WinPath(ORVANTA_BIN_DIR "/file_holder.exe") + "|" +
                             CutMachine::kDir + "\\OrvantaPro.exe.staged|" + CutMachine::kDir +
                             "\\version.json'";
    const std::string trace = std::string(ORVANTA_POWER_CUT_ROOT) + "/swap.trace";
    // strace attaches when the last program file has been staged: before
    // that the server runs untraced and fast.
    const std::string attach = "CUT_TRACE='" + trace + "' CUT_ATTACH_AT='" + m.UnixDir() + "/version.json.staged'";
    std::map<std::string, std::vector<ServerCall>> traced;
    for (const char* direction : {kForward, kUndo}) {
        SCOPED_TRACE(std::string("traced run, ") + direction);
        ASSERT_EQ(m.Script("", reset, "restored"), "restored");
        const bool undo = direction == kUndo;
        ASSERT_EQ(m.Install(newSetup, attach + (undo ? " " + hold : "")), undo ? "exit=32" : "exit=0");
        traced[direction] = ParseTrace(ts::ReadFile(ts::WinPath(trace.c_str())));
        EXPECT_EQ(WhichRelease(host, both, 2), undo ? s_old.name : s_new.name);
    }

    // Where each step falls: strace counts the calls of one kind from the
    // moment it attaches. The steps of one direction must follow each other
    // with no other call of the server between them: the table misses none.
    struct Cut {
        size_t row;
        int when;
    };
    std::vector<Cut> cuts;
    for (const char* direction : {kForward, kUndo}) {
        const std::vector<ServerCall>& calls = traced[direction];
        size_t prev = 0;
        bool first = true;
        for (size_t r = 0; r < sizeof kCutTable / sizeof kCutTable[0]; ++r) {
            if (kCutTable[r].direction != direction)
                continue;
            size_t at = first ? 0 : prev + 1;
            if (first) {
                while (at < calls.size() && !(calls[at] == kCutTable[r].step))
                    ++at;
            }
            ASSERT_TRUE(at < calls.size() && calls[at] == kCutTable[r].step)
                << direction << ": expected " << Describe(kCutTable[r].step) << " at call " << at << ", found "
                << (at < calls.size() ? Describe(calls[at]) : "the end of the trace");
            int when = 0;
            for (size_t i = 0; i <= at; ++i)
                when += calls[i].call == calls[at].call;
            cuts.push_back({r, when});
            prev = at;
            first = false;
        }
    }

    const char* const kCutOff = "cut=";
    for (const Cut& cut : cuts) {
        const auto& row = kCutTable[cut.row];
        const bool undo = row.direction == kUndo;
        const std::string what = std::string(row.direction) + ", before " + Describe(row.step);
        SCOPED_TRACE(what);
        const std::string inject =
            "CUT_INJECT='" + row.step.call + ":signal=SIGKILL:when=" + std::to_string(cut.when) + "'";
        // A late attach shifts the count: the stopped call says so, and the
        // row is run once more.
        std::string result;
        ServerCall stopped;
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_EQ(m.Script("", reset, "restored"), "restored");
            result = m.Install(newSetup, attach + " " + inject + (undo ? " " + hold : ""));
            stopped = ServerCall();
            if (result.rfind(kCutOff, 0) == 0 && ParseCall(result.substr(strlen(kCutOff)), &stopped) &&
                stopped == row.step)
                break;
        }
        ASSERT_TRUE(stopped == row.step) << "the cut did not stop that step: " << result;

        // Every program file whole, of either release; 1.3.1's installer kept.
        std::string files;
        for (const char* f : kReleaseFiles) {
            const std::string bytes = ts::ReadFile(host + "\\" + f);
            const bool isOld = ts::Exists(host + "\\" + f) && bytes == s_old.files.at(f);
            const bool isNew = ts::Exists(host + "\\" + f) && bytes == s_new.files.at(f);
            EXPECT_TRUE(isOld || isNew) << f << (ts::Exists(host + "\\" + f) ? " is of neither release" : " is missing");
            files += std::string(" ") + f + "=" + (isOld && isNew ? "any" : isOld ? s_old.name : isNew ? s_new.name : "none");
        }
        EXPECT_TRUE(ts::ReadFile(kept) == newSetupBytes) << "1.3.1's installer is not kept";
        const bool journal = ts::Exists(host + "\\" + kJournal);
        const std::string release = WhichRelease(host, both, 2);
        if (!journal) {
            EXPECT_TRUE(release == s_old.name || release == s_new.name) << "no journal, yet " << release;
        }

        // What the updater does on finding the journal without a verified
        // manifest: the kept installer, silent, into the install folder.
        const std::string repair = m.Install(CutMachine::kKeptSetup, "CUT_NONET=1");
        EXPECT_EQ(repair, "exit=0");
        EXPECT_EQ(WhichRelease(host, both, 2), s_new.name) << "after the kept installer";
        EXPECT_EQ(Join(Leftovers(host)), "") << "after the kept installer";
        EXPECT_TRUE(ts::ReadFile(kept) == newSetupBytes);
        EXPECT_EQ(Join(FileNames(host + "\\repair")), "OrvantaPro-Setup.exe");
        std::printf("%-55s %s;%s; kept installer: %s, then %s\n", what.c_str(), journal ? "journal" : "no journal",
                    files.c_str(), repair.c_str(), WhichRelease(host, both, 2).c_str());
    }
    m.Script("", "stop " + m.Root(), "stopped");
}

} // namespace
