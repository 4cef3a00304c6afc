// The whole system over the air: release 1.3.0 installed by its real
// installer into "C:\Program Files\Orvanta Pro", release 1.3.1 written by the
// release command and served over HTTPS at this build's update base. A start
// of the installed launcher must end with 1.3.1 installed and the app open;
// an update that fails must leave 1.3.0 installed and running. Releases
// 1.3.1 and 1.3.2 of the release command are a key rotation: 1.3.1 pins keys
// A and B and is signed with A, 1.3.2 is signed with B alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <map>

#include "service.h"
#include "signing.h"
#include "standins.h"
#include "testsupport.h"

namespace {

const std::string kInstallDir = "C:\\Program Files\\Orvanta Pro";

// Exit codes of every launcher and updater process seen while polling.
class ExitCodes {
  public:
    void Poll() {
        for (const char* exe : {"OrvantaPro.exe", "updater.exe", "OrvantaUpdater.exe"}) {
            for (DWORD pid : ts::PidsByName(exe)) {
                if (seen_.count(pid))
                    continue;
                HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
                if (h)
                    seen_[pid] = {exe, h};
            }
        }
    }
    // Every process seen has ended with 0.
    std::string Failures() {
        std::string bad;
        for (auto& kv : seen_) {
            DWORD code = 0xDEAD;
            if (WaitForSingleObject(kv.second.second, 10000) == WAIT_OBJECT_0)
                GetExitCodeProcess(kv.second.second, &code);
            if (code != 0)
                bad += kv.second.first + " exited " + std::to_string(code) + "; ";
            CloseHandle(kv.second.second);
        }
        seen_.clear();
        return bad;
    }
    size_t Count(const std::string& exe) const {
        size_t n = 0;
        for (auto& kv : seen_)
            n += kv.second.first == exe;
        return n;
    }

  private:
    std::map<DWORD, std::pair<std::string, HANDLE>> seen_;
};

class SystemE2E : public ::testing::Test {
  protected:
    std::string base, dataRoot, release, browser, handlerExe;
    std::unique_ptr<ts::ScopedHttpHandler> handler;

    void SetUp() override {
        KillAll();
        Uninstall();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base = ts::FreshDir(ts::Scratch("system\\" + name));
        dataRoot = base + "\\data";
        ts::MakeDirs(dataRoot);
        ts::MakeDirs(base + "\\temp");
        SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
        SetEnvironmentVariableA("TEMP", (base + "\\temp").c_str());
        SetEnvironmentVariableA("TMP", (base + "\\temp").c_str());
        browser = ts::InstallBrowser(dataRoot, "edge");
        handlerExe = ts::InstallRecorder(base + "\\handler", "webopen.exe");
        handler.reset(new ts::ScopedHttpHandler(handlerExe));

        // Release 1.3.1 as the release command wrote it, copied so that a
        // case may spoil it.
        release = CopyRelease("system-release", "1.3.1", "system-" + name);
        ASSERT_FALSE(release.empty());
        ASSERT_TRUE(ts::ServiceReset());
        ASSERT_TRUE(ts::ServiceRelease(release));

        // Release 1.3.0, installed silently per machine.
        std::string setup130 = ts::WinPath(ORVANTA_INSTALLER_130);
        ASSERT_EQ(ts::Run("\"" + setup130 + "\" /S", NULL, 60000), 0u);
        ASSERT_EQ(InstalledCode(), "130");
    }
    void TearDown() override {
        KillAll();
        Uninstall();
        handler.reset();
        ts::ServiceReset();
    }
    static void KillAll() {
        for (const char* exe : {"OrvantaPro.exe", "updater.exe", "OrvantaUpdater.exe", "core-engine.exe",
                                "msedge.exe", "webopen.exe"})
            ts::KillByName(exe);
    }
    static void Uninstall() {
        std::string u = kInstallDir + "\\Uninstall.exe";
        if (ts::Exists(u))
            ts::Run("\"" + u + "\" /S _?=" + kInstallDir, NULL, 60000);
        ts::RemoveTree(kInstallDir);
    }
    // A copy of a release folder that the release command wrote under the
    // test data ("" when a file is missing).
    static std::string CopyRelease(const std::string& written, const std::string& version,
                                   const std::string& copy) {
        std::string from = ts::WinPath(ORVANTA_TEST_DIR) + "\\" + written;
        std::string to = ts::ReleaseDir(copy);
        std::string setup = "\\downloads\\OrvantaPro-Setup-v" + version + ".exe";
        ts::MakeDirs(to + "\\downloads");
        for (const std::string& f :
             {std::string("\\latest.json"), std::string("\\latest.json.sig"), std::string("\\timestamp.json"),
              std::string("\\timestamp.json.sig"), setup})
            if (!ts::Copy(from + f, to + f))
                return "";
        return to;
    }
    static std::string InstalledCode() {
        std::string v = ts::ReadFile(kInstallDir + "\\version.json");
        const std::string key = "\"versionCode\": ";
        size_t at = v.find(key);
        return at == std::string::npos
                   ? ""
                   : v.substr(at + key.size(), v.find_first_of(",}", at) - at - key.size());
    }
    std::string Token() {
        std::string t = ts::ReadFile(dataRoot + "\\OrvantaPro\\session.token");
        return t.substr(0, t.find_first_of("\r\n"));
    }
    std::vector<ts::Record> Engines() {
        return ts::ReadRecords(ts::EngineRecordPath(kInstallDir));
    }

    // Starts the installed launcher and follows everything it sets off until
    // the app window of a browser is up (or time runs out). When it is not,
    // the failure tells what was seen on the way.
    HWND StartAndFollow(ExitCodes* codes, DWORD timeoutMs) {
        ts::Proc first = ts::Start("\"" + kInstallDir + "\\OrvantaPro.exe\"", kInstallDir.c_str());
        HWND app = NULL;
        std::string trail;
        DWORD t0 = GetTickCount();
        ts::WaitUntil(
            [&] {
                codes->Poll();
                if (HWND w = ts::FindAppWindow())
                    app = w;
                char text[256] = {};
                if (HWND u = ts::FindTop("OVUpdaterWndClass"))
                    GetWindowTextA(GetDlgItem(u, 1002), text, sizeof text);
                if (text[0] && trail.find(text) == std::string::npos)
                    trail += "  +" + std::to_string(GetTickCount() - t0) + " ms " + text + "\n";
                return app != NULL && ts::PidsByName("OrvantaPro.exe").empty();
            },
            timeoutMs, 30);
        EXPECT_EQ(ts::Finish(first, 5000), 0u);
        if (!app) {
            std::string running;
            for (const char* exe : {"OrvantaPro.exe", "updater.exe", "OrvantaUpdater.exe", "core-engine.exe",
                                    "msedge.exe", "OrvantaPro-Setup-v1.3.1.exe"})
                running += std::string(exe) + " x" + std::to_string(ts::PidsByName(exe).size()) + "; ";
            ADD_FAILURE() << "no app window; installed code " << InstalledCode() << "; running: " << running
                          << "\nupdater texts:\n"
                          << trail;
        }
        return app;
    }
};

TEST_F(SystemE2E, UpdateOverTheAirEndToEnd) {
    // An app session of 1.3.0 is running: its engine must be ended by the
    // update, and its token must survive it.
    ASSERT_EQ(
        ts::Run("\"" + kInstallDir + "\\OrvantaPro.exe\" --skip-update-check", kInstallDir.c_str(), 30000),
        0u);
    ASSERT_EQ(Engines().size(), 1u);
    std::string token = Token();
    ts::KillByName("msedge.exe");

    ExitCodes codes;
    HWND app = StartAndFollow(&codes, 90000);
    ASSERT_NE(app, nullptr) << "the app did not open after the update";
    EXPECT_EQ(InstalledCode(), "131");
    EXPECT_GE(codes.Count("OrvantaUpdater.exe"), 1u) << "the updater did not run from its relocated copy";
    EXPECT_EQ(codes.Failures(), "");

    auto engines = Engines();
    ASSERT_EQ(engines.size(), 2u);
    std::string given;
    ASSERT_TRUE(engines[1].Switch("--desktop-token", &given));
    EXPECT_EQ(given, token);
    EXPECT_EQ(Token(), token);
    EXPECT_EQ(ts::PidsByName("core-engine.exe").size(), 1u);
    EXPECT_EQ(ts::PidsByName("msedge.exe").size(), 1u);
    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_FALSE(browsers.empty());
    EXPECT_NE(browsers.back().cmdLine.find("--app=\"http://127.0.0.1:4567/?desktop_auth=" + token + "\""),
              std::string::npos);
    bool sawDownload = false;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        sawDownload |=
            r.path == "/downloads/OrvantaPro-Setup-v1.3.1.exe" && r.userAgent == "Orvanta-Updater/1.2";
    EXPECT_TRUE(sawDownload);
}

// The number after "key": in a manifest or version.json ("" without one).
std::string NumberOf(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    return json.substr(at, json.find_first_not_of("0123456789", at) - at);
}

// Replaces the value of "sha256" in the release's manifest (and of "size",
// when size is given) and signs it again, with a fresh timestamp for it, as
// a release that carries that installer.
void SetManifestInstaller(const std::string& release, const std::string& hash, const std::string& size = "") {
    std::string m = ts::ReadFile(release + "\\latest.json");
    size_t at = m.find("\"sha256\":");
    size_t q1 = m.find('"', at + 9), q2 = m.find('"', q1 + 1);
    m = m.substr(0, q1 + 1) + hash + m.substr(q2);
    std::string old = NumberOf(m, "size");
    if (!size.empty() && !old.empty()) {
        at = m.find("\"size\": ") + 8;
        m = m.substr(0, at) + size + m.substr(at + old.size());
    }
    ts::WriteFile(release + "\\latest.json", m);
    ts::ServiceSign("latest.json", "release1");
    unsigned long long now = (unsigned long long)time(NULL);
    ts::ServiceStamp("timestamp1", now, now + 86400);
}

std::string InstalledFiles() {
    std::string all;
    for (const char* f :
         {"OrvantaPro.exe", "updater.exe", "core-engine.exe", "version.json", "Uninstall.exe"})
        all += std::string(f) + ":" + ts::ReadFile(kInstallDir + "\\" + f) + "\n";
    return all;
}

// A key rotation as a vendor does it, with releases of the release command:
// 1.3.1, which pins A and B and is signed with A, is installed; 1.3.2, signed
// with B alone, is published over it. The installed updater follows. 1.3.2's
// release sequence lies past 32 bits: it reaches version.json whole.
TEST_F(SystemE2E, KeyRotationEndToEnd) {
    std::string written131 = ts::ReadFile(ts::WinPath(ORVANTA_TEST_DIR) + "\\system-release\\latest.json");
    std::string setup131 =
        ts::WinPath(ORVANTA_TEST_DIR) + "\\system-release\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
    ASSERT_EQ(ts::Run("\"" + setup131 + "\" /S", NULL, 60000), 0u);
    ASSERT_EQ(InstalledCode(), "131");
    // The release's sequence went into the installed version.json.
    std::string sequence131 = NumberOf(written131, "sequence");
    ASSERT_FALSE(sequence131.empty()) << written131;
    EXPECT_EQ(NumberOf(ts::ReadFile(kInstallDir + "\\version.json"), "sequence"), sequence131);

    std::string next = CopyRelease("system-release-132", "1.3.2", "system-rotation-132");
    ASSERT_FALSE(next.empty());
    std::string manifest132 = ts::ReadFile(next + "\\latest.json");
    ASSERT_GT(strtoll(NumberOf(manifest132, "sequence").c_str(), NULL, 10),
              strtoll(sequence131.c_str(), NULL, 10))
        << manifest132;
    ASSERT_TRUE(ts::ServiceReset());
    ASSERT_TRUE(ts::ServiceRelease(next));

    ExitCodes codes;
    HWND app = StartAndFollow(&codes, 90000);
    ASSERT_NE(app, nullptr) << "the app did not open after the update";
    EXPECT_EQ(InstalledCode(), "132");
    EXPECT_EQ(NumberOf(ts::ReadFile(kInstallDir + "\\version.json"), "sequence"),
              NumberOf(manifest132, "sequence"));
    EXPECT_EQ(codes.Failures(), "");
    bool sawDownload = false;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        sawDownload |= r.path == "/downloads/OrvantaPro-Setup-v1.3.2.exe";
    EXPECT_TRUE(sawDownload);
}

TEST_F(SystemE2E, FailedUpdatesLeaveTheInstalledReleaseRunning) {
    std::string bad(64, '0');
    HANDLE lock = INVALID_HANDLE_VALUE;
    struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"download breaks off", [] { ts::ServiceSet("/downloads/OrvantaPro-Setup-v1.3.1.exe", 0, "drop"); }},
        {"hash mismatch", [&] { SetManifestInstaller(release, bad); }},
        {"installer fails",
         [&] {
             std::string fail = ts::Bin("testinstallers\\test-setup-fail.exe");
             ts::Copy(fail, release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe");
             SetManifestInstaller(release, ts::FileSha256(fail), std::to_string(ts::ReadFile(fail).size()));
         }},
        {"a program file stays locked",
         [&] {
             // Open without write sharing for longer than the installer
             // waits: it must change nothing and fail.
             lock = CreateFileA((kInstallDir + "\\core-engine.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                NULL, OPEN_EXISTING, 0, NULL);
             ASSERT_NE(lock, INVALID_HANDLE_VALUE);
         }},
    };
    std::string pristine = ts::ReadFile(release + "\\latest.json");
    std::string pristineSig = ts::ReadFile(release + "\\latest.json.sig");
    std::string pristineStamp = ts::ReadFile(release + "\\timestamp.json");
    std::string pristineStampSig = ts::ReadFile(release + "\\timestamp.json.sig");
    std::string setup = ts::ReadFile(release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe");
    std::string installed = InstalledFiles();
    std::string uninstallKey;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KillAll();
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::WriteFile(release + "\\latest.json", pristine);
        ts::WriteFile(release + "\\latest.json.sig", pristineSig);
        ts::WriteFile(release + "\\timestamp.json", pristineStamp);
        ts::WriteFile(release + "\\timestamp.json.sig", pristineStampSig);
        ts::WriteFile(release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe", setup);
        c.spoil();
        size_t enginesBefore = Engines().size();

        ExitCodes codes;
        HWND app = StartAndFollow(&codes, 120000);
        EXPECT_NE(app, nullptr) << "the existing version was not started";
        EXPECT_EQ(InstalledCode(), "130");
        EXPECT_EQ(InstalledFiles(), installed) << "an installed file changed";
        EXPECT_EQ(codes.Failures(), "");
        EXPECT_EQ(Engines().size(), enginesBefore + 1);
        EXPECT_EQ(ts::PidsByName("core-engine.exe").size(), 1u);
        if (lock != INVALID_HANDLE_VALUE) {
            CloseHandle(lock);
            lock = INVALID_HANDLE_VALUE;
        }
    }
}

// Release 1.3.2 as the release command wrote it with --previous: its full
// installer and its patch installer from 1.3.1, both releases with the 40 MB
// engine. The updater takes the patch where 1.3.1 is installed, falls back on
// the full installer in the same run when the patch installer refuses the
// installed files, and never takes a patch for another release. Each way
// ends with the files that the full installer of 1.3.2 leaves, byte for
// byte, and the app open.
TEST_F(SystemE2E, PatchUpdatesEndWithTheFullReleasesFiles) {
    const std::string data = ts::WinPath(ORVANTA_TEST_DIR);
    const std::string setup131 = data + "\\big-release-131\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
    const std::string fullPath = "/downloads/OrvantaPro-Setup-v1.3.2.exe";
    const std::string patchPath = "/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe";
    const struct {
        const char* what;
        bool big131;      // else 1.3.0 stays installed
        bool alterEngine; // one byte of the installed engine changed
        bool patchAsked, fullAsked;
    } cases[] = {
        {"1.3.1 installed: the patch alone", true, false, true, false},
        {"1.3.1 with its engine altered: refused by the patch, installed by the full installer", true, true,
         true, true},
        {"1.3.0 installed: no patch for it", false, false, false, true},
    };
    const std::string next = ts::ReleaseDir("system-patch-132");
    ts::MakeDirs(next + "\\downloads");
    for (const char* f :
         {"\\latest.json", "\\latest.json.sig", "\\timestamp.json", "\\timestamp.json.sig",
          "\\downloads\\OrvantaPro-Setup-v1.3.2.exe", "\\downloads\\OrvantaPro-Patch-v1.3.1-v1.3.2.exe"})
        ASSERT_TRUE(ts::Copy(data + "\\big-release-132" + f, next + f)) << f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KillAll();
        Uninstall();
        if (c.big131) {
            ASSERT_EQ(ts::Run("\"" + setup131 + "\" /S", NULL, 120000), 0u);
            ASSERT_EQ(InstalledCode(), "131");
        } else {
            ASSERT_EQ(ts::Run("\"" + ts::WinPath(ORVANTA_INSTALLER_130) + "\" /S", NULL, 60000), 0u);
            ASSERT_EQ(InstalledCode(), "130");
        }
        if (c.alterEngine) {
            std::string engine = ts::ReadFile(kInstallDir + "\\core-engine.exe");
            engine[engine.size() / 2] ^= 1;
            ASSERT_TRUE(ts::WriteFile(kInstallDir + "\\core-engine.exe", engine));
        }
        ASSERT_TRUE(ts::ServiceReset());
        ASSERT_TRUE(ts::ServiceRelease(next));

        ExitCodes codes;
        HWND app = StartAndFollow(&codes, 180000);
        EXPECT_NE(app, nullptr) << "the app did not open after the update";
        EXPECT_EQ(InstalledCode(), "132");
        EXPECT_EQ(codes.Failures(), "");
        bool patchAsked = false, fullAsked = false;
        for (const ts::ServiceRequest& r : ts::ServiceRequests()) {
            patchAsked |= r.path == patchPath;
            fullAsked |= r.path == fullPath;
        }
        EXPECT_EQ(patchAsked, c.patchAsked);
        EXPECT_EQ(fullAsked, c.fullAsked);

        // The full installer of 1.3.2 over the result changes no file.
        KillAll();
        const std::string updated = InstalledFiles();
        ASSERT_EQ(ts::Run("\"" + next + "\\downloads\\OrvantaPro-Setup-v1.3.2.exe\" /S", NULL, 120000), 0u);
        EXPECT_TRUE(InstalledFiles() == updated) << "the update left other files than the full installer";
    }
}

// A second double-click while an update downloads, then updater.exe started
// by hand: the running updater stays the only one.
TEST_F(SystemE2E, OneUpdaterAtATime) {
    ts::ServiceSet("/downloads/OrvantaPro-Setup-v1.3.1.exe", 0, "delay=300,slow=100,chunk=65536");
    ExitCodes codes;
    ts::Proc first = ts::Start("\"" + kInstallDir + "\\OrvantaPro.exe\"", kInstallDir.c_str());
    HWND window = NULL;
    ASSERT_TRUE(ts::WaitUntil(
        [&] {
            codes.Poll();
            window = ts::FindTop("OVUpdaterWndClass");
            char text[256] = {};
            if (window)
                GetWindowTextA(GetDlgItem(window, 1002), text, sizeof text);
            return strncmp(text, "Downloading", 11) == 0;
        },
        30000, 20));
    EXPECT_EQ(ts::Finish(first, 5000), 0u);

    // The user double-clicks again, then starts the updater by hand.
    ts::Proc again = ts::Start("\"" + kInstallDir + "\\OrvantaPro.exe\"", kInstallDir.c_str());
    EXPECT_EQ(ts::Finish(again, 10000), 0u);
    ts::Proc byHand = ts::Start("\"" + kInstallDir + "\\updater.exe\"", kInstallDir.c_str());
    EXPECT_EQ(ts::Finish(byHand, 5000), 0u) << "the second updater did not end within a few seconds";
    codes.Poll();
    HWND front = GetForegroundWindow();
    EXPECT_EQ(front, window) << "the running updater's window is not in front";
    EXPECT_EQ(ts::FindTop("OVUpdaterWndClass"), window) << "a second progress window";

    size_t enginesBefore = Engines().size();
    auto browsersBefore = ts::ReadRecords(ts::BrowserRecordPath(browser)).size();
    HWND app = NULL;
    ts::WaitUntil(
        [&] {
            codes.Poll();
            app = ts::FindAppWindow();
            return app != NULL && ts::PidsByName("OrvantaPro.exe").empty() &&
                   !ts::FindTop("OVUpdaterWndClass");
        },
        90000, 30);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(InstalledCode(), "131");
    EXPECT_EQ(codes.Failures(), "");

    int downloads = 0;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        downloads += r.path == "/downloads/OrvantaPro-Setup-v1.3.1.exe";
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(Engines().size(), enginesBefore + 1) << "one relaunch, one engine";
    EXPECT_EQ(ts::ReadRecords(ts::BrowserRecordPath(browser)).size(), browsersBefore + 1);
    EXPECT_EQ(ts::PidsByName("core-engine.exe").size(), 1u);
    EXPECT_EQ(ts::PidsByName("msedge.exe").size(), 1u);
}

} // namespace
