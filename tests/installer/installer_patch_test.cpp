// The patch installer of release 1.3.2, made by the release command from
// release 1.3.1: both have a 40 MB engine, and 1.3.2 changes about 1 % of its
// bytes and the programs' version resources. A patch install must leave what
// the full installer of 1.3.2 leaves, byte for byte; it must refuse, with
// exit code 1642 and nothing changed, an installation that is not 1.3.1; and
// cut off at any moment it must leave one whole release, or a journal that
// the next run completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "product_setup.h"
#include "testsupport.h"

namespace {

const DWORD kExitNotPatchBase = 1642;
const char kJournal[] = "swap.journal";
const char kInstallationId[] = "installation.id";
// The files of a release, as the installer swaps them.
const char* const kReleaseFiles[] = {"OrvantaPro.exe", "updater.exe", "core-engine.exe", "Uninstall.exe",
                                     "version.json"};

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

DWORD InstallInto(const std::string& setup, const std::string& dir, DWORD* ms = nullptr) {
    return ts::Run(Quoted(setup) + " /S /D=" + dir, nullptr, 120000, ms);
}

// Every file directly in dir, by name.
std::map<std::string, std::string> FolderFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return files;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files[fd.cFileName] = ts::ReadFile(dir + "\\" + fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return files;
}

// The names of what differs between two folders' files (ignoring the
// installation id, which each first install draws anew).
std::string Differences(std::map<std::string, std::string> a, std::map<std::string, std::string> b) {
    a.erase(kInstallationId);
    b.erase(kInstallationId);
    std::string diff;
    for (const auto& kv : a)
        if (!b.count(kv.first) || b[kv.first] != kv.second)
            diff += " " + kv.first;
    for (const auto& kv : b)
        if (!a.count(kv.first))
            diff += " " + kv.first + "(only in the second)";
    return diff;
}

// Files that only an install in progress, or one cut off, leaves.
std::string Leftovers(const std::string& dir) {
    std::string names;
    for (const auto& kv : FolderFiles(dir)) {
        const std::string& n = kv.first;
        auto endsWith = [&](const std::string& tail) {
            return n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (n == kJournal || endsWith(".staged") || endsWith(".old") || endsWith(".copying"))
            names += (names.empty() ? "" : " ") + n;
    }
    return names;
}

class PatchInstaller : public ::testing::Test {
  protected:
    static std::string s_full131, s_full132, s_patch;
    // The release files that the full installers leave.
    static std::map<std::string, std::string> s_files131, s_files132;
    const std::string dir = ts::Scratch("patch install dir");

    static void SetUpTestSuite() {
        const std::string data = ts::WinPath(ORVANTA_TEST_DIR);
        s_full131 = data + "\\big-release-131\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
        s_full132 = data + "\\big-release-132\\downloads\\OrvantaPro-Setup-v1.3.2.exe";
        s_patch = data + "\\big-release-132\\downloads\\OrvantaPro-Patch-v1.3.1-v1.3.2.exe";
        const std::string ref = ts::Scratch("patch reference dir");
        for (auto [setup, files] :
             {std::make_pair(&s_full131, &s_files131), std::make_pair(&s_full132, &s_files132)}) {
            ps::RemoveRegistration();
            ts::RemoveTree(ref);
            if (InstallInto(*setup, ref) != 0)
                continue;
            for (const char* f : kReleaseFiles)
                (*files)[f] = ts::ReadFile(ref + "\\" + f);
        }
        ts::RemoveTree(ref);
        ps::RemoveRegistration();
    }

    void SetUp() override {
        ASSERT_TRUE(ts::Exists(s_patch)) << s_patch;
        ASSERT_EQ(s_files131.size(), 5u) << "1.3.1 did not install";
        ASSERT_EQ(s_files132.size(), 5u) << "1.3.2 did not install";
        ps::RemoveRegistration();
        ts::RemoveTree(dir);
    }
    void TearDown() override {
        ps::RemoveInstall(dir);
    }

    // Which whole release dir holds: "1.3.1", "1.3.2", or what is wrong.
    std::string WhichRelease() {
        std::string owners;
        bool is131 = true, is132 = true;
        for (const char* f : kReleaseFiles) {
            std::string bytes = ts::ReadFile(dir + "\\" + f);
            bool a = bytes == s_files131.at(f), b = bytes == s_files132.at(f);
            is131 = is131 && a;
            is132 = is132 && b;
            owners += std::string(" ") + f + "=" +
                      (a                            ? "1.3.1"
                       : b                          ? "1.3.2"
                       : ts::Exists(dir + "\\" + f) ? "neither"
                                                    : "missing");
        }
        return is131 ? "1.3.1" : is132 ? "1.3.2" : "no whole release:" + owners;
    }
};
std::string PatchInstaller::s_full131, PatchInstaller::s_full132, PatchInstaller::s_patch;
std::map<std::string, std::string> PatchInstaller::s_files131, PatchInstaller::s_files132;

// The patch from 1.3.1 leaves the folder that the full installer of 1.3.2
// leaves, byte for byte, and the same registration. Run again over 1.3.2 (as
// the kept copy does when it repairs a cut-off swap) it changes nothing.
TEST_F(PatchInstaller, GivesTheFullInstallersFolderByteForByte) {
    ASSERT_EQ(InstallInto(s_full131, dir), 0u);
    DWORD ms = 0;
    ASSERT_EQ(InstallInto(s_patch, dir, &ms), 0u);
    std::printf("patch install 1.3.1 -> 1.3.2: %lu ms\n", ms);
    const auto patched = FolderFiles(dir);
    EXPECT_EQ(WhichRelease(), "1.3.2");
    EXPECT_EQ(Leftovers(dir), "");
    EXPECT_EQ(ps::RegValue("DisplayVersion"), "1.3.2");
    EXPECT_EQ(ts::ReadFile(dir + "\\repair\\OrvantaPro-Setup.exe"), ts::ReadFile(s_patch))
        << "the kept installer is not the one that installed";

    EXPECT_EQ(InstallInto(s_patch, dir), 0u) << "a rerun over 1.3.2";
    EXPECT_EQ(Differences(patched, FolderFiles(dir)), "");

    const std::string full = ts::Scratch("patch full dir");
    ts::RemoveTree(full);
    ps::RemoveRegistration();
    ASSERT_EQ(InstallInto(s_full132, full), 0u);
    const auto fresh = FolderFiles(full);
    EXPECT_TRUE(fresh.count(kInstallationId) && patched.count(kInstallationId));
    EXPECT_EQ(Differences(patched, fresh), "") << "differs from a full install of 1.3.2";
    ts::RemoveTree(full);
}

// What the patch does not apply to is refused before anything is written:
// the folder, the registration and the shortcuts stay as they were.
TEST_F(PatchInstaller, RefusesAnInstallationItDoesNotPatchAndChangesNothing) {
    const struct {
        const char* what;
        bool older; // 1.3.0 installed instead of 1.3.1
        const char* file;
        std::string (*spoil)(const std::string&);
    } cases[] = {
        {"the engine altered in its middle", false, "core-engine.exe",
         [](const std::string& b) {
             std::string s = b;
             s[s.size() / 2] ^= 1;
             return s;
         }},
        {"the launcher one byte longer", false, "OrvantaPro.exe",
         [](const std::string& b) { return b + "x"; }},
        {"the engine missing", false, "core-engine.exe", nullptr},
        {"release 1.3.0 installed", true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ps::RemoveRegistration();
        ts::RemoveTree(dir);
        ASSERT_EQ(InstallInto(c.older ? ts::WinPath(ORVANTA_INSTALLER_130) : s_full131, dir), 0u);
        if (c.file) {
            const std::string path = dir + "\\" + c.file;
            if (c.spoil)
                ts::WriteFile(path, c.spoil(ts::ReadFile(path)));
            else
                DeleteFileA(path.c_str());
        }
        const auto before = ps::InstalledState(dir);
        EXPECT_EQ(InstallInto(s_patch, dir), kExitNotPatchBase);
        EXPECT_EQ(ps::InstalledState(dir), before);
        EXPECT_EQ(Leftovers(dir), "");
    }
}

// Cut off at moments spread over the whole patch install (TerminateProcess,
// as a crash would end it), and the moment a step's file appears (the
// staged engine while its patch is applied, the journal, the first ".old"
// of the swap): one whole release, or the journal. The next run (the kept
// copy when the journal is there, as the updater runs it) leaves the whole
// of 1.3.2 and nothing of the run before.
TEST_F(PatchInstaller, CutOffAtAnyMomentLeavesOneWholeRelease) {
    DWORD whole = 0;
    for (int i = 0; i < 2; ++i) {
        ps::RemoveRegistration();
        ts::RemoveTree(dir);
        ASSERT_EQ(InstallInto(s_full131, dir), 0u);
        DWORD ms = 0;
        ASSERT_EQ(InstallInto(s_patch, dir, &ms), 0u);
        whole = i == 0 ? ms : std::min(whole, ms);
    }
    struct Cut {
        DWORD atMs;
        const char* trigger; // a file in the install folder, or none
    };
    std::vector<Cut> cuts;
    const int kSpread = 12;
    for (int i = 0; i < kSpread; ++i)
        cuts.push_back({(DWORD)((i + 0.5) * whole / kSpread), nullptr});
    for (const char* trigger : {"core-engine.exe.staged", "swap.journal", "OrvantaPro.exe.old"})
        cuts.push_back({0, trigger});
    std::map<std::string, int> tally;
    // A cut at a file of the swap can land after the swap on a busy
    // machine (the journal lives for milliseconds): it is tried again, up to
    // this many times, until one lands inside.
    const int kSwapTries = 5;
    for (const Cut& c : cuts) {
        const std::string moment = c.trigger ? std::string("when ") + c.trigger + " appears"
                                             : "at " + std::to_string(c.atMs) + " ms";
        SCOPED_TRACE("cut off " + moment);
        const bool inSwap = c.trigger && std::string(c.trigger) != "core-engine.exe.staged";
        for (int attempt = 0; attempt < (inSwap ? kSwapTries : 1); ++attempt) {
            ps::RemoveRegistration();
            ts::RemoveTree(dir);
            ASSERT_EQ(InstallInto(s_full131, dir), 0u);

            ts::Proc p = ts::Start(Quoted(s_patch) + " /S /D=" + dir);
            ASSERT_NE(p.process, nullptr);
            if (c.trigger) {
                const std::string path = dir + "\\" + c.trigger;
                while (!ts::Exists(path) && WaitForSingleObject(p.process, 0) == WAIT_TIMEOUT) {
                }
            } else {
                WaitForSingleObject(p.process, c.atMs);
            }
            const bool cut = WaitForSingleObject(p.process, 0) == WAIT_TIMEOUT;
            TerminateProcess(p.process, 0xDEAD);
            WaitForSingleObject(p.process, 10000);

            const bool journal = ts::Exists(dir + "\\" + kJournal);
            const std::string release = WhichRelease();
            const std::string outcome = !cut ? "ended before the cut" : journal ? "journal present" : release;
            std::printf("%s: %s; left: %s\n", moment.c_str(), outcome.c_str(), Leftovers(dir).c_str());
            ++tally[outcome];
            if (!journal) {
                EXPECT_TRUE(release == "1.3.1" || release == "1.3.2") << release;
            }
            const std::string kept = dir + "\\repair\\OrvantaPro-Setup.exe";
            if (journal) {
                EXPECT_EQ(ts::ReadFile(kept), ts::ReadFile(s_patch))
                    << "a journal without its installer kept";
            }
            ASSERT_EQ(InstallInto(journal ? kept : s_patch, dir), 0u) << "the run after the cut";
            EXPECT_EQ(WhichRelease(), "1.3.2") << "after the run that followed the cut";
            EXPECT_EQ(Leftovers(dir), "");
            if (journal)
                break;
        }
    }
    std::printf("patch install %lu ms; %zu cuts:", whole, cuts.size());
    for (const auto& kv : tally)
        std::printf(" %s %d,", kv.first.c_str(), kv.second);
    std::printf("\n");
    EXPECT_GT(tally["journal present"], 0) << "no cut landed inside the swap";
}

} // namespace
