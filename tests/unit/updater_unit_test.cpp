// In-process tests of the updater's pieces: manifest parsing, the download
// URL rule, the install directory from the command line, the progress
// window's controls and colours, and process termination.
#include "../../updater/updater.cpp"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

// ---------------------------------------------------------------------------
// parseUpdateJson
// ---------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* json;
    int code;
    const char* version;
    const char* url;
    bool result;
};

const std::string kLongVersion(40, '9');
const std::string kLongUrl = "https://x/" + std::string(600, 'u');

const ParseCase kParseCases[] = {
    {"all keys", "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": \"https://h/s.exe\"}", 131,
     "1.3.1", "https://h/s.exe", true},
    {"keys in any order, tabs", "{\"downloadUrl\":\t\"https://h/a\",\"version\":\"2.0\",\"versionCode\":\t7}",
     7, "2.0", "https://h/a", true},
    {"quoted versionCode", "{\"versionCode\": \"131\", \"version\": \"1.3.1\"}", 0, "1.3.1", "", false},
    {"blank before the colon",
     "{\"versionCode\" : 131, \"version\" : \"1.3.1\", \"downloadUrl\" : \"https://h\"}", 0, "1.3.0", "",
     false},
    {"values on the next line", "{\"versionCode\":\n 131,\n\"version\":\n\"1.3.1\"}", 131, "\n", "", true},
    {"empty string value", "{\"versionCode\": 5, \"version\": \"\", \"downloadUrl\": \"\"}", 5, ", ", "}",
     true},
    {"number value for version", "{\"version\": 131, \"versionCode\": 4}", 4, "131, ", "", true},
    {"fraction", "{\"versionCode\": 131.5}", 131, "1.3.0", "", true},
    {"negative", "{\"versionCode\": -3, \"version\": \"9\"}", -3, "9", "", false},
    {"first occurrence wins",
     "{\"meta\": {\"version\": \"0.1\"}, \"version\": \"1.3.1\", \"versionCode\": 2}", 2, "0.1", "", true},
    {"all keys absent", "{\"name\": \"x\"}", 0, "1.3.0", "", false},
    {"escaped slashes copied", "{\"versionCode\": 1, \"downloadUrl\": \"https:\\/\\/h\"}", 1, "1.3.0",
     "https:\\/\\/h", true},
};

TEST(ParseUpdateJson, Cases) {
    for (const ParseCase& c : kParseCases) {
        char version[VERSION_BUF];
        char url[URL_BUF];
        int code = 12345;
        memset(version, 'z', sizeof version);
        memset(url, 'z', sizeof url);
        bool ok = parseUpdateJson(c.json, version, &code, url);
        EXPECT_EQ(ok, c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_STREQ(version, c.version) << c.name;
        EXPECT_STREQ(url, c.url) << c.name;
    }
}

TEST(ParseUpdateJson, OverlongValuesAreCut) {
    std::string json =
        "{\"versionCode\": 9, \"version\": \"" + kLongVersion + "\", \"downloadUrl\": \"" + kLongUrl + "\"}";
    char version[VERSION_BUF];
    char url[URL_BUF];
    int code = 0;
    EXPECT_TRUE(parseUpdateJson(json.c_str(), version, &code, url));
    EXPECT_EQ(std::string(version), kLongVersion.substr(0, 31));
    EXPECT_EQ(std::string(url), kLongUrl.substr(0, 511));
}

TEST(ParseUpdateJson, Sha256NeedsSixtyFourHexDigits) {
    const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    const std::string lower = "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789";
    struct {
        std::string json;
        HashKey key;
    } cases[] = {
        {"{\"sha256\": \"" + hex + "\"}", HASH_VALID},
        {"{\"sha256\":\"" + hex + "\"}", HASH_VALID},
        {"{\"sha256\": \"" + hex.substr(1) + "\"}", HASH_MALFORMED},
        {"{\"sha256\": \"" + hex + "0\"}", HASH_MALFORMED},
        {"{\"sha256\": \"" + hex.substr(1) + "g\"}", HASH_MALFORMED},
        {"{\"sha256\": \"\"}", HASH_MALFORMED},
        {"{\"sha256\": 12}", HASH_MALFORMED},
        {"{\"versionCode\": 3}", HASH_ABSENT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        char out[SHA256_HEX_LEN + 1] = {};
        EXPECT_EQ(ReadSha256(c.json.c_str(), out), c.key);
        if (c.key == HASH_VALID) {
            EXPECT_EQ(std::string(out), lower) << "kept in lowercase, as the hash is compared";
        }
    }
}

// ---------------------------------------------------------------------------
// Download address rule and installer file name
// ---------------------------------------------------------------------------

// Plain HTTP only to this machine, judged on the host as WinINet splits the
// URL; anything else needs HTTPS.
TEST(DownloadUrl, AddressRule) {
    struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://updates.example/setup.exe", true},
        {"https://user:pw@updates.example/setup.exe", true},
        {"http://127.0.0.1:5050/downloads/a.exe", true},
        {"http://127.0.0.1/a.exe", true},
        {"http://127.0.0.1", true},
        {"http://localhost:8080/a.exe", true},
        {"http://localhost/a.exe", true},
        {"http://LocalHost:5050/a.exe", true},
        {"http://LOCALHOST/a.exe", true},
        // User-info forms: the real host is behind the "@".
        {"http://127.0.0.1:80@evil.example/a.exe", false},
        {"http://127.0.0.1@evil.example/a.exe", false},
        {"http://localhost:x@evil.example/a.exe", false},
        {"http://user@127.0.0.1/a.exe", false},
        {"http://user:pw@localhost:5050/a.exe", false},
        // Look-alike hosts and other loopback spellings.
        {"http://localhost.evil.example/a.exe", false},
        {"http://127.0.0.10/a.exe", false},
        {"http://127.0.0.1.evil.example/a.exe", false},
        {"http://127.1/a.exe", false},
        {"http://[::1]:5050/a.exe", false},
        {"http://[::1]/a.exe", false},
        // Schemes.
        {"HTTPS://updates.example/a.exe", false},
        {"Http://127.0.0.1/a.exe", false},
        {"http://updates.example/a.exe", false},
        {"ftp://127.0.0.1/a.exe", false},
        {"https:\\/\\/h", false},
        {"https://", false},
        {"", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(IsAllowedUrl(c.url), c.allowed) << c.url;
}

// ---------------------------------------------------------------------------
// Manifest signature: ECDSA P-256 as openssl writes it, checked with the
// keys this build pins (the bench pins release1 and release2)
// ---------------------------------------------------------------------------

TEST(ManifestSignature, OnlyAPinnedKeyOverTheExactBytesCounts) {
    if (!HavePinnedKey())
        GTEST_SKIP() << "this build pins no release key (configure with ORVANTA_UPDATE_PUBLIC_KEY)";
    const std::string keys = ts::WinPath(ORVANTA_TEST_KEYS_DIR);
    const std::string manifest = ts::ReadFile(keys + "\\vector.json");
    ASSERT_FALSE(manifest.empty());
    std::string changed = manifest;
    changed[changed.find("131")] = '9';
    std::string release1 = ts::ReadFile(keys + "\\vector.release1.sig");
    std::string flipped = release1;
    flipped[flipped.size() - 3] ^= 0x01;
    struct {
        const char* name;
        std::string bytes;
        std::string signature;
        bool valid;
    } cases[] = {
        {"first pinned key", manifest, release1, true},
        {"second pinned key", manifest, ts::ReadFile(keys + "\\vector.release2.sig"), true},
        {"key nobody pins", manifest, ts::ReadFile(keys + "\\vector.other.sig"), false},
        {"one byte of the manifest changed", changed, release1, false},
        {"one bit of the signature changed", manifest, flipped, false},
        {"manifest cut short", manifest.substr(0, manifest.size() - 1), release1, false},
        {"no signature", manifest, "", false},
        {"not DER", manifest, "-----BEGIN-----", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyManifestSignature(c.bytes.data(), (DWORD)c.bytes.size(), (const BYTE*)c.signature.data(),
                                          (DWORD)c.signature.size()),
                  c.valid);
    }
}

TEST(DownloadUrl, VersionInFileNameCannotLeaveTheFolder) {
    struct {
        const char* version;
        const char* safe;
    } cases[] = {
        {"1.3.1", "1.3.1"},
        {"1.3.1-beta_2", "1.3.1-beta_2"},
        {"..\\..\\Windows\\evil", ".._.._Windows_evil"},
        {"1/2:3*4?", "1_2_3_4_"},
        {"v 1", "v_1"},
    };
    for (auto& c : cases) {
        char out[VERSION_BUF];
        SafeFileVersion(c.version, out, sizeof out);
        EXPECT_STREQ(out, c.safe);
    }
}

// ---------------------------------------------------------------------------
// Install directory from "--app-dir"
// ---------------------------------------------------------------------------

TEST(AppDir, FromCommandLine) {
    const std::string longDir = "C:\\" + std::string(300, 'd');
    const std::string longCmd = "--app-dir \"" + longDir + "\"";
    char programFiles[MAX_PATH] = {};
    GetEnvironmentVariableA("ProgramFiles", programFiles, MAX_PATH);
    const std::string defaultDir = std::string(programFiles) + "\\Orvanta Pro";
    struct {
        std::string cmd;
        bool present;
        std::string dir; // empty: the module's folder
    } cases[] = {
        {"--app-dir \"C:\\Program Files\\Orvanta Pro\\\"", true, "C:\\Program Files\\Orvanta Pro"},
        {"--app-dir C:\\My Apps\\Orvanta extra words", true, "C:\\My Apps\\Orvanta extra words"},
        {"--app-dir=C:\\x", true, "=C:\\x"},
        {"--app-dir", false, ""},
        {"--app-dir   \"\"  ", false, ""},
        {"--app-dir \"\\\"", true, defaultDir},
        {"--app-dir \"/ \\ /\"", true, defaultDir},
        {"--app-dir D:\\", true, "D:"},
        {"other --app-dir \"C:\\a b\" --more", true, "C:\\a b"},
        {"--APP-DIR C:\\x", false, ""},
        {longCmd, true, longDir.substr(0, 259)},
    };
    const char* module = "C:\\Program Files\\Orvanta Pro\\updater.exe";
    for (auto& c : cases) {
        char value[PATH_BUF];
        ReadAppDirSwitch(c.cmd.c_str(), value, sizeof value);
        EXPECT_EQ(value[0] != 0, c.present) << c.cmd;
        SettleAppDir(value, module);
        std::string expected = c.dir.empty() ? "C:\\Program Files\\Orvanta Pro" : c.dir;
        EXPECT_EQ(std::string(g_appDir), expected) << c.cmd;
        EXPECT_LT(strlen(g_appDir), 260u);
    }
}

// ---------------------------------------------------------------------------
// Progress window pieces
// ---------------------------------------------------------------------------

TEST(ProgressWindow, StatusAndProgressBeforeTheWindowDoNothing) {
    ASSERT_EQ(g_hStatus, nullptr);
    ASSERT_EQ(g_hProgress, nullptr);
    SetStatusText("ignored");
    SetProgress(50);
    EXPECT_EQ(g_hStatus, nullptr);
}

struct ExpectedChild {
    int id;
    const char* cls;
    const char* text;
    int x, y, w, h;
    DWORD style;
};

TEST(ProgressWindow, ControlsFontsAndColours) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ProgressControlsHost";
    RegisterClassA(&wc);
    HWND host = CreateWindowExA(0, wc.lpszClassName, "host", WS_POPUP | WS_VISIBLE, 0, 0, 460, 145, NULL,
                                NULL, wc.hInstance, NULL);
    ASSERT_NE(host, nullptr);
    CreateProgressControls(host, wc.hInstance);

    const ExpectedChild expectedChildren[] = {
        {1003, "Static", "Orvanta Pro - Cloud OTA Updater", 24, 18, 410, 22, 0x50000000},
        {1002, "Static", "Initializing update verification...", 24, 48, 410, 20, 0x50000000},
        {1001, "msctls_progress32", "", 24, 76, 410, 22, 0x50000001},
    };
    for (const ExpectedChild& s : expectedChildren) {
        HWND c = GetDlgItem(host, s.id);
        ASSERT_NE(c, nullptr) << s.id;
        char cls[64] = {}, text[128] = {};
        GetClassNameA(c, cls, sizeof cls);
        GetWindowTextA(c, text, sizeof text);
        EXPECT_STREQ(cls, s.cls) << s.id;
        EXPECT_STREQ(text, s.text) << s.id;
        EXPECT_EQ((DWORD)GetWindowLongA(c, GWL_STYLE) & 0xFFFF00FF, s.style) << s.id;
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(NULL, host, (POINT*)&r, 2);
        EXPECT_EQ(r.left, s.x) << s.id;
        EXPECT_EQ(r.top, s.y) << s.id;
        EXPECT_EQ(r.right - r.left, s.w) << s.id;
        EXPECT_EQ(r.bottom - r.top, s.h) << s.id;
    }
    EXPECT_EQ(g_hStatus, GetDlgItem(host, 1002));
    EXPECT_EQ(g_hProgress, GetDlgItem(host, 1001));

    struct {
        int id;
        LONG height, weight;
        COLORREF colour;
    } looks[] = {{1003, 17, FW_BOLD, RGB(15, 23, 42)}, {1002, 14, FW_NORMAL, RGB(71, 85, 105)}};
    HDC dc = CreateCompatibleDC(NULL);
    for (auto& l : looks) {
        HWND c = GetDlgItem(host, l.id);
        HFONT font = (HFONT)SendMessageA(c, WM_GETFONT, 0, 0);
        ASSERT_NE(font, nullptr);
        LOGFONTA lf = {};
        GetObjectA(font, sizeof lf, &lf);
        EXPECT_EQ(lf.lfHeight, l.height);
        EXPECT_EQ(lf.lfWeight, l.weight);
        EXPECT_STREQ(lf.lfFaceName, "Segoe UI");
        EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
        EXPECT_EQ(lf.lfPitchAndFamily, DEFAULT_PITCH | FF_SWISS);

        SetTextColor(dc, RGB(1, 2, 3));
        SetBkMode(dc, OPAQUE);
        LRESULT brush = WndProc(host, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)c);
        EXPECT_EQ((HGDIOBJ)brush, GetStockObject(WHITE_BRUSH));
        EXPECT_EQ(GetTextColor(dc), l.colour) << l.id;
        EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    }
    DeleteDC(dc);

    PBRANGE range = {};
    SendMessageA(g_hProgress, PBM_GETRANGE, 0, (LPARAM)&range);
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(SendMessageA(g_hProgress, PBM_GETPOS, 0, 0), 5);
    SetProgress(100);
    EXPECT_EQ(SendMessageA(g_hProgress, PBM_GETPOS, 0, 0), 100);
    SetStatusText("Downloading v1.3.1: 0.5 MB...");
    char text[128] = {};
    GetWindowTextA(g_hStatus, text, sizeof text);
    EXPECT_STREQ(text, "Downloading v1.3.1: 0.5 MB...");

    // After the window is gone the calls reach nothing and do no harm.
    DestroyWindow(host);
    SetStatusText("after");
    SetProgress(7);
    EXPECT_FALSE(IsWindow(g_hStatus));
    g_hStatus = g_hProgress = NULL;
}

// ---------------------------------------------------------------------------
// TerminateNamedProcess
// ---------------------------------------------------------------------------

TEST(TerminateNamedProcess, EndsEveryMatchWhateverTheCaseWithExitCodeZero) {
    std::string dirA = ts::FreshDir(ts::Scratch("terminate\\a"));
    std::string dirB = ts::FreshDir(ts::Scratch("terminate\\b"));
    std::string dirC = ts::FreshDir(ts::Scratch("terminate\\c"));
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirA + "\\core-engine.exe"));
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirB + "\\CORE-ENGINE.EXE"));
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirC + "\\core-engine2.exe"));
    for (const std::string& d : {dirA, dirB, dirC}) {
        ts::WriteFile(d + "\\core-engine.config.txt", "stay=-1\n");
        ts::WriteFile(d + "\\CORE-ENGINE.config.txt", "stay=-1\n");
        ts::WriteFile(d + "\\core-engine2.config.txt", "stay=-1\n");
    }
    ts::Proc a = ts::Start("\"" + dirA + "\\core-engine.exe\"");
    ts::Proc b = ts::Start("\"" + dirB + "\\CORE-ENGINE.EXE\"");
    ts::Proc c = ts::Start("\"" + dirC + "\\core-engine2.exe\"");
    ASSERT_TRUE(a.process && b.process && c.process);
    Sleep(300);

    TerminateNamedProcess("no-such-program.exe");
    EXPECT_EQ(WaitForSingleObject(a.process, 0), (DWORD)WAIT_TIMEOUT);

    TerminateNamedProcess("core-engine.exe");
    EXPECT_EQ(ts::Finish(a, 5000), 0u);
    EXPECT_EQ(ts::Finish(b, 5000), 0u);
    EXPECT_EQ(WaitForSingleObject(c.process, 300), (DWORD)WAIT_TIMEOUT) << "a longer name was ended";
    TerminateProcess(c.process, 0);
    ts::Finish(c, 5000);
    ts::RemoveTree(ts::Scratch("terminate"));
}

} // namespace
