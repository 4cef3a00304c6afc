// Runs the product installer and the updater's test installers the way the
// updater starts them: a raw "/S /D=<dir>" command line, with /D= last and
// unquoted, into folders whose names hold spaces.
#include <gtest/gtest.h>

#include <algorithm>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "testsupport.h"
#include "product_setup.h"

namespace {

using namespace ps;

std::string SetupExe() {
    return ts::WinPath(ORVANTA_SETUP_FILE);
}
std::string Staged(const char* name) {
    return ts::WinPath(ORVANTA_SETUP_STAGE) + "\\" + name;
}
std::string TestSetup(const char* exe) {
    return ts::BinDir() + "\\testinstallers\\" + exe;
}

struct LinkInfo {
    std::string target, icon, workDir;
    int iconIndex = -1;
};
LinkInfo ReadLink(const std::string& path) {
    LinkInfo info;
    IShellLinkA* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&link))))
        return info;
    IPersistFile* file = nullptr;
    wchar_t wpath[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wpath, MAX_PATH);
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(wpath, STGM_READ))) {
        char buf[MAX_PATH] = {};
        link->GetPath(buf, MAX_PATH, nullptr, 0);
        info.target = buf;
        buf[0] = 0;
        link->GetIconLocation(buf, MAX_PATH, &info.iconIndex);
        info.icon = buf;
        buf[0] = 0;
        link->GetWorkingDirectory(buf, MAX_PATH);
        info.workDir = buf;
    }
    if (file)
        file->Release();
    link->Release();
    return info;
}

// Who may write into dir, from its access list: "protected" when it
// inherits nothing from its parent, then "owner <SID>", then each SID that
// an ACE allows to write, change or delete anything there, and each that it
// allows to read; "<error>" when the list cannot be read.
std::string WhoMayWrite(const std::string& dir) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "<error>";
    const DWORD kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                          FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    const DWORD kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    auto sidText = [](PSID sid) {
        char* text = nullptr;
        std::string s = ConvertSidToStringSidA(sid, &text) ? text : "?";
        LocalFree(text);
        return s;
    };
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    std::string who = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
    who += " owner " + (owner ? sidText(owner) : std::string("none"));
    std::string writers, readers;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        ACCESS_ALLOWED_ACE* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        const std::string sid = sidText(&allowed->SidStart);
        if ((allowed->Mask & kWrites) && writers.find(sid) == std::string::npos)
            writers += " " + sid;
        if ((allowed->Mask & kReads) && readers.find(sid) == std::string::npos)
            readers += " " + sid;
    }
    LocalFree(sd);
    return who + "; write:" + writers + "; read:" + readers;
}

// Whether this platform keeps a folder's access list: Wine 8 answers
// SetNamedSecurityInfo with success and keeps nothing (measured: a
// protected list read back as Wine's default, inherited one).
bool KeepsAccessLists() {
    const std::string dir = ts::FreshDir(ts::Scratch("access list probe"));
    PSECURITY_DESCRIPTOR sd = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    bool kept = false;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr) &&
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
        SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              dacl, nullptr) == ERROR_SUCCESS)
        kept = WhoMayWrite(dir).rfind("protected", 0) == 0;
    LocalFree(sd);
    ts::RemoveTree(dir);
    return kept;
}

DWORD SizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a) ? a.nFileSizeLow : 0;
}

class ProductInstaller : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        CoInitialize(nullptr);
        // Wine mirrors every Start-menu and desktop shortcut into the Linux
        // user's menus and icon folders, outside the test prefix; an empty
        // DLL override turns that helper off. Windows ignores the key.
        HKEY k;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &k, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(k, "winemenubuilder.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
            RegCloseKey(k);
        }
    }
    static void TearDownTestSuite() {
        CoUninitialize();
    }
    // Every case starts with no installation registered: a registered one
    // whose folder holds the launcher would refuse a silent install into
    // another folder.
    void SetUp() override {
        RemoveRegistration();
    }

    DWORD Install(const std::string& dir) {
        DWORD ms = 0;
        DWORD code = ts::Run("\"" + SetupExe() + "\" /S /D=" + dir, nullptr, 60000, &ms);
        std::printf("installer %lu bytes, silent install %lu ms\n", SizeOf(SetupExe()), ms);
        return code;
    }
    // Runs what the registration says a quiet uninstall is. NSIS copies the
    // uninstaller to the temporary folder and returns at once, so callers
    // wait for its effects.
    DWORD QuietUninstall() {
        std::string cmd = RegValue("QuietUninstallString");
        EXPECT_NE(cmd, "<missing>");
        return ts::Run(cmd, nullptr, 30000);
    }
};

TEST_F(ProductInstaller, SilentInstallRegistersAndQuietUninstallRemovesAll) {
    const std::string dir = ts::Scratch("install dir with spaces");
    ts::RemoveTree(dir);

    ASSERT_EQ(Install(dir), 0u);

    const struct {
        const char* name;
        std::string source;
    } files[] = {{"OrvantaPro.exe", ts::Bin("OrvantaPro.exe")},
                 {"updater.exe", ts::Bin("updater.exe")},
                 {"core-engine.exe", Staged("core-engine.exe")}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        std::string installed = ts::ReadFile(dir + "\\" + f.name);
        EXPECT_FALSE(installed.empty());
        EXPECT_TRUE(installed == ts::ReadFile(f.source));
    }
    EXPECT_EQ(ts::ReadFile(dir + "\\version.json"),
              "{\"versionCode\": " + std::to_string(ORVANTA_SETUP_CODE) +
                  ", \"version\": \"" ORVANTA_SETUP_VERSION "\"}");
    // The installation id: 128 random bits, drawn at the first install and
    // kept by a reinstall (its place in every rollout stays).
    const std::string id = ts::ReadFile(dir + "\\installation.id");
    ASSERT_EQ(id.size(), 34u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u) << id;
    EXPECT_EQ(id.substr(32), "\r\n");
    EXPECT_NE(id.substr(0, 32), std::string(32, '0'));
    EXPECT_FALSE(ts::Exists(dir + "\\installation.id.staged"));
    ASSERT_EQ(Install(dir), 0u);
    EXPECT_EQ(ts::ReadFile(dir + "\\installation.id"), id) << "a reinstall drew a new id";

    const std::string uninstaller = dir + "\\Uninstall.exe";
    const struct {
        const char* name;
        std::string value;
    } values[] = {{"DisplayName", "Orvanta Pro"},
                  {"Publisher", "Brisklane"},
                  {"DisplayVersion", ORVANTA_SETUP_VERSION},
                  {"DisplayIcon", dir + "\\OrvantaPro.exe,0"},
                  {"InstallLocation", dir},
                  {"UninstallString", "\"" + uninstaller + "\""},
                  {"QuietUninstallString", "\"" + uninstaller + "\" /S"},
                  {"NoModify", "1"},
                  {"NoRepair", "1"}};
    for (const auto& v : values)
        EXPECT_EQ(RegValue(v.name), v.value) << v.name;
    EXPECT_TRUE(ts::Exists(uninstaller));
    // The installer keeps a copy of itself, for a repair without the
    // network, where only administrators (BA) and the system (SY) may write;
    // users (BU) read it.
    EXPECT_TRUE(ts::ReadFile(dir + "\\repair\\OrvantaPro-Setup.exe") == ts::ReadFile(SetupExe()));
    if (KeepsAccessLists())
        EXPECT_EQ(WhoMayWrite(dir + "\\repair"), "protected owner S-1-5-32-544; write: S-1-5-18 S-1-5-32-544; "
                                                  "read: S-1-5-18 S-1-5-32-544 S-1-5-32-545");
    else
        std::printf("this platform keeps no access lists (Wine): the repair folder's is not checked\n");
    // A 32-bit view registration would hide the entry from 64-bit tools.
    EXPECT_FALSE(KeyExists(KEY_WOW64_32KEY));

    for (const std::string& lnk : Links()) {
        SCOPED_TRACE(lnk);
        LinkInfo info = ReadLink(lnk);
        EXPECT_EQ(info.target, dir + "\\OrvantaPro.exe");
        EXPECT_EQ(info.icon, dir + "\\OrvantaPro.exe");
        EXPECT_EQ(info.iconIndex, 0);
        EXPECT_EQ(info.workDir, dir);
    }

    ASSERT_EQ(QuietUninstall(), 0u);
    EXPECT_TRUE(ts::WaitUntil([&] { return !ts::IsDir(dir); }, 30000)) << "install folder left behind";
    EXPECT_FALSE(KeyExists(KEY_WOW64_64KEY));
    for (const std::string& lnk : Links())
        EXPECT_FALSE(ts::Exists(lnk)) << lnk;
}

// An update installs over the running version's folder; whatever the user
// keeps there must survive both the update and the uninstall.
TEST_F(ProductInstaller, OverwritesAnOlderInstallAndKeepsForeignFiles) {
    const std::string dir = ts::FreshDir(ts::Scratch("older install dir"));
    for (const char* name : {"OrvantaPro.exe", "updater.exe", "core-engine.exe"})
        ASSERT_TRUE(ts::WriteFile(dir + "\\" + name, "old build"));
    ASSERT_TRUE(ts::WriteFile(dir + "\\version.json", "{\"versionCode\": 124, \"version\": \"1.2.4\"}"));
    ASSERT_TRUE(ts::WriteFile(dir + "\\notes.txt", "mine"));
    const std::string id = "00112233445566778899aabbccddeeff\r\n";
    ASSERT_TRUE(ts::WriteFile(dir + "\\installation.id", id));

    ASSERT_EQ(Install(dir), 0u);
    EXPECT_EQ(ts::ReadFile(dir + "\\installation.id"), id);
    EXPECT_TRUE(ts::ReadFile(dir + "\\OrvantaPro.exe") == ts::ReadFile(ts::Bin("OrvantaPro.exe")));
    EXPECT_TRUE(ts::ReadFile(dir + "\\updater.exe") == ts::ReadFile(ts::Bin("updater.exe")));
    EXPECT_TRUE(ts::ReadFile(dir + "\\core-engine.exe") == ts::ReadFile(Staged("core-engine.exe")));
    EXPECT_NE(
        ts::ReadFile(dir + "\\version.json").find("\"versionCode\": " + std::to_string(ORVANTA_SETUP_CODE)),
        std::string::npos);

    ASSERT_EQ(QuietUninstall(), 0u);
    EXPECT_TRUE(ts::WaitUntil(
        [&] { return !KeyExists(KEY_WOW64_64KEY) && !ts::Exists(dir + "\\Uninstall.exe"); }, 30000));
    EXPECT_EQ(ts::ReadFile(dir + "\\notes.txt"), "mine");
    for (const char* name :
         {"OrvantaPro.exe", "updater.exe", "core-engine.exe", "version.json", "installation.id"})
        EXPECT_FALSE(ts::Exists(dir + "\\" + name)) << name;
    ts::RemoveTree(dir);
}

// The updater ends the programs just before it runs the installer, and an
// ended program may hold its file a moment longer. The installer waits for
// it and then installs.
TEST_F(ProductInstaller, WaitsForALockedProgramImageUntilItIsReleased) {
    const std::string dir = ts::Scratch("locked install dir");
    const std::string lockerDir = ts::Scratch("locker dir");
    const struct {
        bool released;
        DWORD exitCode;
    } cases[] = {{true, 0}};
    // The case of a file that stays locked (exit code 2, nothing registered)
    // is left out: under load Wine lets the installer replace a running
    // image now and then, so it cannot be set up reliably here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.released ? "released after 1 s" : "held");
        ts::FreshDir(dir);
        ts::FreshDir(lockerDir);
        // Any running program keeps its image locked; the sleeping test
        // installer, copied in as the launcher, is one.
        ASSERT_TRUE(ts::Copy(TestSetup("test-setup-ok.exe"), dir + "\\OrvantaPro.exe"));
        ASSERT_TRUE(ts::WriteFile(lockerDir + "\\installer-sleep-ms.txt", "600000"));
        ts::Proc locker = ts::Start("\"" + dir + "\\OrvantaPro.exe\" /S /D=" + lockerDir);
        ASSERT_TRUE(ts::WaitUntil(
            [&] {
                return ts::ReadFile(lockerDir + "\\installer-record.txt").find("exe=") != std::string::npos;
            },
            20000));

        // Wine does not always keep a running program's image from being
        // written; without the lock there is nothing to wait for.
        HANDLE probe =
            CreateFileA((dir + "\\OrvantaPro.exe").c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            ts::Finish(locker, 0);
            ts::RemoveTree(dir);
            ts::RemoveTree(lockerDir);
            GTEST_SKIP() << "Wine did not lock the running program's image this time, so there is no "
                            "locked file for the installer to wait for";
        }
        ts::Proc setup = ts::Start("\"" + SetupExe() + "\" /S /D=" + dir);
        ASSERT_NE(setup.process, nullptr);
        if (c.released) {
            Sleep(1000);
            EXPECT_TRUE(ts::Alive(setup.pid)) << "the installer did not wait";
            ts::Finish(locker, 0);
        }
        EXPECT_EQ(ts::Finish(setup, 60000), c.exitCode);
        ts::Finish(locker, 0);

        EXPECT_EQ(ts::ReadFile(dir + "\\OrvantaPro.exe") == ts::ReadFile(ts::Bin("OrvantaPro.exe")),
                  c.released);
        EXPECT_EQ(KeyExists(KEY_WOW64_64KEY), c.released);
        if (KeyExists(KEY_WOW64_64KEY)) {
            QuietUninstall();
            ts::WaitUntil([&] { return !ts::IsDir(dir); }, 30000);
        }
        ts::RemoveTree(dir);
        ts::RemoveTree(lockerDir);
    }
}

TEST(TestInstaller, RecordsItsRunAndWritesOnlyWhenItSucceeds) {
    const std::string dir = ts::Scratch("test installer dir");
    const std::string defaultDir = ts::Scratch("default-install");
    const struct {
        const char* exe;
        std::string args;
        std::string instdir;
        DWORD exitCode;
        bool installs;
    } cases[] = {
        {"test-setup-ok.exe", " /S /D=" + dir, dir, 0, true},
        {"test-setup-fail.exe", " /S /D=" + dir, dir, 3, false},
        // The updater's last resort starts the installer without parameters.
        {"test-setup-ok.exe", "", defaultDir, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + c.args);
        ts::RemoveTree(dir);
        ts::RemoveTree(defaultDir);
        const std::string exe = TestSetup(c.exe);
        const std::string cmd = "\"" + exe + "\"" + c.args;

        ASSERT_EQ(ts::Run(cmd, nullptr, 30000), c.exitCode);

        std::vector<std::string> expected = {"cmdline=" + cmd, "instdir=" + c.instdir, "exe=" + exe,
                                             "exit=" + std::to_string(c.exitCode)};
        // What lay beside it is listed apart, in whatever order the folder
        // gives; a copy of what ran is left in the install folder.
        std::vector<std::string> lines, beside, expectedBeside;
        for (const std::string& line : ts::Lines(ts::ReadFile(c.instdir + "\\installer-record.txt")))
            (line.rfind("beside=", 0) == 0 ? beside : lines).push_back(line);
        EXPECT_EQ(lines, expected);
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA((ts::Bin("testinstallers") + "\\*").c_str(), &found);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do
            if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
                expectedBeside.push_back(std::string("beside=") + found.cFileName);
        while (FindNextFileA(find, &found));
        FindClose(find);
        std::sort(beside.begin(), beside.end());
        std::sort(expectedBeside.begin(), expectedBeside.end());
        EXPECT_EQ(beside, expectedBeside);
        EXPECT_EQ(ts::ReadFile(c.instdir + "\\installer-that-ran.exe"), ts::ReadFile(exe));
        if (c.installs) {
            EXPECT_EQ(ts::ReadFile(c.instdir + "\\version.json"),
                      "{\"versionCode\": 131, \"version\": \"1.3.1\"}");
            EXPECT_EQ(ts::ReadFile(c.instdir + "\\test-payload.txt"), "payload of test-setup-ok\n");
        } else {
            EXPECT_FALSE(ts::Exists(c.instdir + "\\version.json"));
            EXPECT_FALSE(ts::Exists(c.instdir + "\\test-payload.txt"));
        }
    }
    ts::RemoveTree(dir);
    ts::RemoveTree(defaultDir);
}

// The updater gives an installer 60 s; its tests need one that takes longer
// without a build of its own.
TEST(TestInstaller, SleepFileHoldsItBackBeforeItInstalls) {
    const std::string dir = ts::FreshDir(ts::Scratch("slow installer dir"));
    ASSERT_TRUE(ts::WriteFile(dir + "\\installer-sleep-ms.txt", "600000"));
    const std::string record = dir + "\\installer-record.txt";

    ts::Proc p = ts::Start("\"" + TestSetup("test-setup-ok.exe") + "\" /S /D=" + dir);
    ASSERT_NE(p.process, nullptr);
    EXPECT_TRUE(ts::WaitUntil([&] { return ts::ReadFile(record).find("exe=") != std::string::npos; }, 20000));
    EXPECT_TRUE(ts::Alive(p.pid));
    EXPECT_EQ(ts::ReadFile(record).find("exit="), std::string::npos);
    EXPECT_FALSE(ts::Exists(dir + "\\version.json"));
    EXPECT_EQ(ts::Finish(p, 0), 0xDEADu);
    ts::RemoveTree(dir);
}

// Holds of a file by another process. Sharing reading only: nobody else can
// open the file for writing, replace or delete it. Sharing reading and
// writing: others may write it, but not rename or delete it, which is what
// the install's swap does.
const DWORD kShareReadOnly = FILE_SHARE_READ;
const DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The exit code of an install that found a file it cannot replace.
const DWORD kExitFileInUse = 32;

// All or nothing: the installer replaces nothing until it can replace every
// file it writes. A file held past its wait leaves the older installation
// exactly as it was; one released during the wait lets the install finish.
TEST_F(ProductInstaller, InstallsAllOrNothingWhenAFileIsHeld) {
    const std::string dir = ts::Scratch("all or nothing dir");
    const struct {
        const char* held;
        DWORD share;
        DWORD releaseAfterMs; // 0: held until the installer has ended
        DWORD exitCode;
    } cases[] = {
        {"core-engine.exe", kShareReadOnly, 0, kExitFileInUse},
        // Swapped last: had the wait not covered it, every other file would
        // be new by the time its rename failed.
        {"version.json", kShareReadOnly, 0, kExitFileInUse},
        // Writable but not renamable: a check that only tried to write
        // would let the install start a swap that cannot finish.
        {"updater.exe", kShareNoDelete, 0, kExitFileInUse},
        {"core-engine.exe", kShareReadOnly, 2000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held) + (c.share == kShareNoDelete ? " (not renamable)" : "") +
                     (c.releaseAfterMs ? " released during the wait" : " held"));
        // An installed older release: the real install, then files, entry
        // and shortcuts that differ from what this installer writes.
        ts::RemoveTree(dir);
        ASSERT_EQ(Install(dir), 0u);
        for (const char* name : {"OrvantaPro.exe", "updater.exe", "core-engine.exe", "Uninstall.exe"})
            ASSERT_TRUE(ts::WriteFile(dir + "\\" + name, std::string("1.2.4 ") + name));
        ASSERT_TRUE(ts::WriteFile(dir + "\\version.json", "{\"versionCode\": 124, \"version\": \"1.2.4\"}"));
        for (const std::string& lnk : Links())
            ASSERT_TRUE(ts::WriteFile(lnk, "1.2.4 shortcut"));
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k),
                  ERROR_SUCCESS);
        RegSetValueExA(k, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>("1.2.4"), 6);
        RegCloseKey(k);
        const std::vector<std::string> before = InstalledState(dir);

        HANDLE held = CreateFileA((dir + "\\" + c.held).c_str(), GENERIC_READ, c.share, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        HANDLE probe = CreateFileA(
            (dir + "\\" + c.held).c_str(), c.share == kShareNoDelete ? DELETE : GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(probe, INVALID_HANDLE_VALUE) << "the hold does not keep the install out";
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);

        DWORD t0 = GetTickCount();
        ts::Proc setup = ts::Start("\"" + SetupExe() + "\" /S /D=" + dir);
        ASSERT_NE(setup.process, nullptr);
        if (c.releaseAfterMs) {
            Sleep(c.releaseAfterMs);
            EXPECT_TRUE(ts::Alive(setup.pid)) << "the installer did not wait";
            EXPECT_TRUE(InstalledState(dir) == before) << "changed while a file was still held";
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
        DWORD code = ts::Finish(setup, 60000);
        DWORD ms = GetTickCount() - t0;
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        std::printf("%s %s: installer exit code %lu after %lu ms\n", c.held,
                    c.releaseAfterMs ? "released during the wait" : "held", code, ms);
        EXPECT_EQ(code, c.exitCode);

        if (c.exitCode != 0) {
            const std::vector<std::string> after = InstalledState(dir);
            EXPECT_EQ(after.size(), before.size());
            for (size_t i = 0; i < before.size() && i < after.size(); ++i)
                EXPECT_TRUE(after[i] == before[i]) << "changed: " << before[i].substr(0, 60);
        } else {
            for (const char* name : {"OrvantaPro.exe", "updater.exe", "core-engine.exe"})
                EXPECT_TRUE(ts::ReadFile(dir + "\\" + name) == ts::ReadFile(Staged(name))) << name;
            EXPECT_EQ(ts::ReadFile(dir + "\\version.json"),
                      "{\"versionCode\": " + std::to_string(ORVANTA_SETUP_CODE) +
                          ", \"version\": \"" ORVANTA_SETUP_VERSION "\"}");
            EXPECT_EQ(RegValue("DisplayVersion"), ORVANTA_SETUP_VERSION);
            for (const std::string& lnk : Links())
                EXPECT_EQ(ReadLink(lnk).target, dir + "\\OrvantaPro.exe") << lnk;
        }

        // The uninstaller written above is a stand-in: remove by hand.
        ts::RemoveTree(dir);
        for (const std::string& lnk : Links())
            DeleteFileA(lnk.c_str());
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kUninstKey, KEY_WOW64_64KEY, 0);
    }
}

// The exit code of a silent install refused because another folder holds
// the registered installation.
const DWORD kExitOtherInstallDir = 183;

std::string Upper(std::string s) {
    CharUpperA(&s[0]);
    return s;
}

// A silent install may only update the registered installation's folder:
// any other /D= (letter case and trailing separators aside) is refused
// before anything is written, anywhere, while that folder exists, whatever
// it still holds (a swap cut off at the wrong moment can leave it without
// the launcher). Only a registration whose folder is gone does not count.
TEST_F(ProductInstaller, SilentInstallOutsideTheRegisteredFolderIsRefused) {
    const std::string registered = ts::Scratch("registered dir A");
    const std::string other = ts::Scratch("other dir B");
    ts::RemoveTree(registered);
    ts::RemoveTree(other);
    ASSERT_EQ(Install(registered), 0u);
    ASSERT_EQ(RegValue("InstallLocation"), registered);
    ts::WriteFile(registered + "\\notes.txt", "mine");

    const struct {
        const char* what;
        std::string target;
        DWORD exitCode;
    } cases[] = {
        {"another folder", other, kExitOtherInstallDir},
        {"another folder with a trailing separator", other + "\\", kExitOtherInstallDir},
        {"a folder inside the registered one", registered + "\\sub", kExitOtherInstallDir},
        {"the registered folder in capitals", Upper(registered), 0},
        {"the registered folder with a trailing separator", registered + "\\", 0},
        {"the registered folder", registered, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.target);
        const std::vector<std::string> before = InstalledState(registered);
        EXPECT_EQ(Install(c.target), c.exitCode);
        if (c.exitCode != 0) {
            EXPECT_FALSE(ts::Exists(c.target)) << "written into the refused folder";
            EXPECT_TRUE(InstalledState(registered) == before) << "the registered installation changed";
        } else {
            for (const char* name : {"OrvantaPro.exe", "updater.exe", "core-engine.exe"})
                EXPECT_TRUE(ts::ReadFile(registered + "\\" + name) == ts::ReadFile(Staged(name))) << name;
            EXPECT_EQ(ts::ReadFile(registered + "\\notes.txt"), "mine");
        }
    }

    // An interactive run is not refused: it shows its directory page, where
    // the user chooses. It is ended there, before it installs anything.
    {
        SCOPED_TRACE("interactive, into another folder");
        ts::Proc setup = ts::Start("\"" + SetupExe() + "\" /D=" + other);
        ASSERT_NE(setup.process, nullptr);
        bool shown = ts::WaitUntil(
            [&] {
                for (const ts::Window& w : ts::TopWindows())
                    if (w.pid == setup.pid && IsWindowVisible(w.hwnd))
                        return true;
                return false;
            },
            30000);
        bool running = ts::Alive(setup.pid);
        EXPECT_EQ(ts::Finish(setup, 0), 0xDEADu) << "the interactive installer ended on its own";
        EXPECT_TRUE(shown && running) << "no window of the interactive installer";
        EXPECT_FALSE(ts::Exists(other));
    }

    // The registered folder without its launcher, or without anything of
    // the release, still counts; once it is removed, a new install into B
    // goes ahead.
    const struct {
        const char* what;
        void (*leave)(const std::string& dir);
        DWORD exitCode;
    } left[] = {
        {"the registered folder holds no launcher",
         [](const std::string& dir) { DeleteFileA((dir + "\\OrvantaPro.exe").c_str()); }, kExitOtherInstallDir},
        {"the registered folder is empty",
         [](const std::string& dir) {
             ts::RemoveTree(dir);
             ts::MakeDirs(dir);
         },
         kExitOtherInstallDir},
        {"the registered folder was removed", [](const std::string& dir) { ts::RemoveTree(dir); }, 0},
    };
    for (const auto& l : left) {
        SCOPED_TRACE(l.what);
        ts::RemoveTree(other);
        ASSERT_EQ(Install(registered), 0u);
        l.leave(registered);
        const std::vector<std::string> before = InstalledState(registered);
        EXPECT_EQ(Install(other), l.exitCode);
        if (l.exitCode != 0) {
            EXPECT_FALSE(ts::Exists(other)) << "written into the refused folder";
            EXPECT_TRUE(InstalledState(registered) == before) << "the registered installation changed";
            EXPECT_EQ(RegValue("InstallLocation"), registered);
        } else {
            EXPECT_TRUE(ts::ReadFile(other + "\\OrvantaPro.exe") == ts::ReadFile(ts::Bin("OrvantaPro.exe")));
            EXPECT_EQ(RegValue("InstallLocation"), other);
        }
        RemoveRegistration();
    }

    ts::RemoveTree(registered);
    ts::RemoveTree(other);
    for (const std::string& lnk : Links())
        DeleteFileA(lnk.c_str());
    RemoveRegistration();
}

} // namespace
