// Checks that the stand-ins behave the way the other tests rely on.
#include <gtest/gtest.h>

#include "standins.h"

#include <shellapi.h>

namespace {

const char kProductTitle[] = "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP";
// A token that needs percent-encoding in a URL and escaping on a command line.
const char kOddToken[] = "a&b c%\"x";

// Quotes one argument for a command line the way the C runtime splits it.
std::string QuoteArg(const std::string& s) {
    // Example: kOddToken a&b c%"x becomes "a&b c%\"x" with its quotes; SplitArgs reads the single
    // backslash before the inner quote as a literal quote and gets the token back unchanged.
    std::string out = "\"";
    // Backslashes are held back in bs because how many to write depends on what follows them:
    // doubled plus one before a quote, as they are before any other character.
    size_t bs = 0;
    for (char c : s) {
        if (c == '\\') {
            ++bs;
            continue;
        }
        if (c == '"') {
            out.append(bs * 2 + 1, '\\');
        } else {
            out.append(bs, '\\');
        }
        bs = 0;
        out += c;
    }
    // Backslashes at the end are doubled because the closing quote follows them; otherwise "C:\d\"
    // would lose its closing quote when split.
    out.append(bs * 2, '\\');
    return out + "\"";
}

// Every process a case starts, killed at the end of the case.
class Standins : public ::testing::Test {
  protected:
    // One handle per process the case started or adopted; TearDown kills each one, whether the
    // case already ended it or not.
    std::vector<ts::Proc> procs_;

    // Takes over a process known by its pid while it surely runs (a pid is
    // reused once its process is gone).
    void Adopt(DWORD pid) {
        // Adopt only keeps the process if OpenProcess succeeds; if the process is already gone,
        // nothing is added.
        ts::Proc p;
        p.pid = pid;
        // SYNCHRONIZE lets the handle be waited on, and PROCESS_TERMINATE lets KillProc end the
        // process.
        p.process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
        if (p.process)
            procs_.push_back(std::move(p));
    }

    // The returned Proc has no process handle when CreateProcessA fails, which is why callers
    // assert on .process. The show state goes in STARTUPINFO only when useShow is set.
    ts::Proc Launch(const std::string& cmd, const char* cwd = nullptr, WORD show = SW_SHOWNORMAL,
                    bool useShow = false) {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        if (useShow) {
            si.dwFlags = STARTF_USESHOWWINDOW;
            si.wShowWindow = show;
        }
        PROCESS_INFORMATION pi = {};
        // CreateProcessA may write into its command-line buffer, so it gets a writable,
        // zero-terminated copy rather than cmd's own storage.
        std::vector<char> buf(cmd.begin(), cmd.end());
        buf.push_back(0);
        ts::Proc p;
        if (CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd, &si, &pi)) {
            // Only the process handle is used; the thread handle is closed at once so it is not
            // leaked.
            CloseHandle(pi.hThread);
            p.process = pi.hProcess;
            p.pid = pi.dwProcessId;
            // The case keeps its own handle; the fixture ends the process
            // through a second one.
            ts::Proc kept;
            kept.pid = p.pid;
            // A duplicate keeps the fixture's handle separate from the case's, so a case may wait
            // on its own handle while TearDown kills through the other.
            DuplicateHandle(GetCurrentProcess(), p.process, GetCurrentProcess(), &kept.process, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            procs_.push_back(std::move(kept));
        }
        return p;
    }
    void TearDown() override {
        for (ts::Proc& p : procs_)
            ts::KillProc(p);
    }
    // Titles longer than 511 characters are truncated; all the titles checked here are shorter.
    static std::string TitleOf(HWND h) {
        char buf[512] = {};
        GetWindowTextA(h, buf, sizeof buf);
        return buf;
    }
    // Starts the engine stand-in from dir (installed there) with the token.
    ts::Proc StartEngine(const std::string& dir, const std::string& token, long delayMs = 0) {
        // The record file is deleted first so that the first record read later belongs to this
        // start and not to an earlier case.
        std::string exe = ts::InstallEngine(dir, delayMs);
        DeleteFileA(ts::EngineRecordPath(dir).c_str());
        // The engine is started with dir as its current directory and hidden through STARTUPINFO;
        // EngineChecksTokenAfterDelay checks both from the record.
        return Launch("\"" + exe + "\" --desktop-token=" + QuoteArg(token), dir.c_str(), SW_HIDE, true);
    }
};

TEST_F(Standins, WindowHasClassTitleAndState) {
    ts::Proc vis = Launch("\"" + ts::Bin("window_standin.exe") +
                          "\" --class \"CabinetWClass\" --title \"Ordners\" "
                          "--state visible");
    ts::Proc hid = Launch("\"" + ts::Bin("window_standin.exe") +
                          "\" --class \"OVUpdaterWndClass\" --title \"\" "
                          "--state hidden");
    ts::Proc min = Launch("\"" + ts::Bin("window_standin.exe") +
                          "\" --class \"Chrome_WidgetWin_1\" --title "
                          "\"Some page\" --state minimized --delay 3000");
    ASSERT_TRUE(vis.process && hid.process && min.process);
    // After 300 ms the third window, with its 3000 ms delay, cannot exist yet; the other two may
    // still be coming.
    Sleep(300);
    EXPECT_EQ(ts::FindTop("Chrome_WidgetWin_1", min.pid), nullptr); // still in its delay

    HWND hv = nullptr, hh = nullptr, hm = nullptr;
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hv = ts::FindTop("CabinetWClass", vis.pid)) != nullptr; }, 10000));
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hh = ts::FindTop("OVUpdaterWndClass", hid.pid)) != nullptr; }, 10000));
    EXPECT_EQ(TitleOf(hv), "Ordners");
    EXPECT_TRUE(IsWindowVisible(hv));
    EXPECT_FALSE(IsIconic(hv));
    EXPECT_EQ(TitleOf(hh), "");
    EXPECT_FALSE(IsWindowVisible(hh));

    // The delayed one comes, minimized.
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hm = ts::FindTop("Chrome_WidgetWin_1", min.pid)) != nullptr; }, 10000));
    EXPECT_EQ(TitleOf(hm), "Some page");
    EXPECT_TRUE(IsIconic(hm));

    // WM_CLOSE ends the program.
    PostMessageA(hv, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(vis.process, 5000), (DWORD)WAIT_OBJECT_0);
}

// The hung modes: the window is there and visible, but its thread takes no
// message any more, so a sent message times out. The browser's is set by
// browser-config.txt, since the launcher gives it a fixed command line.
TEST_F(Standins, HungWindowsTakeNoMessages) {
    const std::string base = ts::FreshDir(ts::Scratch("standins\\hung"));
    const std::string chrome = ts::InstallBrowser(base, "chrome");
    ASSERT_TRUE(ts::WriteFile(ts::DirOf(chrome) + "\\browser-config.txt", "hang=1\r\n"));
    ts::Proc window = Launch("\"" + ts::Bin("window_standin.exe") +
                             "\" --class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state visible --hang");
    ts::Proc browser = Launch("\"" + chrome + "\"");
    // This window is started without --hang and serves as the control case: it must answer the
    // sent message.
    ts::Proc answering =
        Launch("\"" + ts::Bin("window_standin.exe") + "\" --class OVStandinAnswering --title x");
    struct {
        const char* what;
        DWORD pid;
        const char* cls;
        bool hung;
    } cases[] = {{"window --hang", window.pid, "Chrome_WidgetWin_1", true},
                 {"browser hang=1", browser.pid, "Chrome_WidgetWin_1", true},
                 {"window", answering.pid, "OVStandinAnswering", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HWND w = nullptr;
        // A window that never appears is reported by the EXPECT, and the loop moves on to the next
        // case instead of using a null HWND.
        EXPECT_TRUE(ts::WaitUntil([&] { return (w = ts::FindTop(c.cls, c.pid)) != nullptr; }, 15000));
        if (!w)
            continue;
        EXPECT_TRUE(IsWindowVisible(w));
        DWORD_PTR result = 0;
        // WM_NULL does nothing but needs the window's thread to take it. SendMessageTimeoutA
        // returns 0 when that thread is hung or the 1000 ms run out, so 0 must happen exactly for
        // the hung cases.
        EXPECT_EQ(SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) == 0, c.hung);
    }
}

TEST_F(Standins, EngineChecksTokenAfterDelay) {
    // Another server already on the engine's port would answer during the delay and make the
    // checks below meaningless.
    ASSERT_FALSE(ts::EngineAnswers()) << "something already serves 127.0.0.1:4567";
    const std::string dir = ts::FreshDir(ts::Scratch("standins\\engine"));
    ts::Proc engine = StartEngine(dir, kOddToken, 3000);
    ASSERT_TRUE(engine.process);

    // Recorded at once: command line, current directory, started hidden.
    std::vector<ts::Record> recs;
    // The record is written before the delay, so it shows up within 5 s even though the engine
    // listens only after 3 s.
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (recs = ts::ReadRecords(ts::EngineRecordPath(dir))).size() == 1; }, 5000));
    std::string token;
    EXPECT_TRUE(recs[0].Switch("--desktop-token", &token));
    EXPECT_EQ(token, kOddToken);
    EXPECT_EQ(recs[0].cwd, dir);
    // On failure the record's third line is printed, the one StartedHidden judges by.
    EXPECT_TRUE(recs[0].StartedHidden()) << recs[0].lines[2];

    // Not listening during the delay, then answering.
    Sleep(500);
    EXPECT_FALSE(ts::EngineAnswers());
    ASSERT_TRUE(ts::WaitUntil([] { return ts::EngineAnswers(); }, 10000, 100));

    std::string body;
    DWORD status = 0;
    const std::string base = ts::EngineBase();
    // The token goes into the URL percent-encoded, so its &, space, % and quote reach the engine
    // as part of the value.
    ASSERT_TRUE(ts::HttpGet(base + "/?desktop_auth=" + ts::PercentEncode(kOddToken), &body, &status));
    EXPECT_EQ(status, 200u);
    EXPECT_NE(body.find("<title>Orvanta Pro - Garment Wholesale &amp; Retail Enterprise ERP</title>"),
              std::string::npos)
        << body;
    ASSERT_TRUE(ts::HttpGet(base + "/app/index?lang=en&desktop_auth=" + ts::PercentEncode(kOddToken), &body,
                            &status));
    EXPECT_EQ(status, 200u);

    // Each of these must be refused: a prefix of the token, no query, an empty value, and the
    // token written raw, where the bare & cuts desktop_auth down to just a.
    for (const std::string& bad : {base + "/?desktop_auth=" + ts::PercentEncode("a&b c%"), base + "/",
                                   base + "/?desktop_auth=", base + "/?desktop_auth=a&b%20c%25%22x"}) {
        status = 0;
        ASSERT_TRUE(ts::HttpGet(bad, &body, &status)) << bad;
        EXPECT_EQ(status, 403u) << bad;
        EXPECT_NE(body.find("<title>Forbidden</title>"), std::string::npos) << body;
    }
}

TEST_F(Standins, BrowserTitleComesFromEnginePage) {
    ASSERT_FALSE(ts::EngineAnswers()) << "something already serves 127.0.0.1:4567";
    const std::string engineDir = ts::FreshDir(ts::Scratch("standins\\engine"));
    ts::Proc engine = StartEngine(engineDir, kOddToken);
    ASSERT_TRUE(engine.process);
    ASSERT_TRUE(ts::WaitUntil([] { return ts::EngineAnswers(); }, 10000, 100));

    const std::string base = ts::FreshDir(ts::Scratch("standins\\browsers"));
    const std::string edge = ts::InstallBrowser(base, "edge");
    const std::string chrome = ts::InstallBrowser(base, "chrome");
    ASSERT_EQ(edge, base + "\\Microsoft\\Edge\\Application\\msedge.exe");
    ASSERT_EQ(chrome, base + "\\Google\\Chrome\\Application\\chrome.exe");
    ASSERT_TRUE(ts::Exists(edge) && ts::Exists(chrome));

    const std::string url = std::string(ts::EngineBase()) + "/?desktop_auth=" + ts::PercentEncode(kOddToken);
    ts::Proc good = Launch("\"" + edge + "\" --app=\"" + url + "\" --user-data-dir=\"C:\\ovtest\\profile\"");
    ts::Proc bad =
        Launch("\"" + chrome + "\" --app=\"" + std::string(ts::EngineBase()) + "/?desktop_auth=nope\"");
    ASSERT_TRUE(good.process && bad.process);

    HWND hg = nullptr, hb = nullptr;
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hg = ts::FindTop("Chrome_WidgetWin_1", good.pid)) != nullptr; }, 15000));
    EXPECT_EQ(TitleOf(hg), kProductTitle);
    EXPECT_TRUE(IsWindowVisible(hg));
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hb = ts::FindTop("Chrome_WidgetWin_1", bad.pid)) != nullptr; }, 15000));
    EXPECT_EQ(TitleOf(hb), "Forbidden");

    std::vector<ts::Record> recs = ts::ReadRecords(ts::BrowserRecordPath(edge));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].pid, good.pid);
    std::string app;
    EXPECT_TRUE(recs[0].Switch("--app", &app));
    // The --app value comes back exactly as url once the command line is split, with the
    // surrounding quotes removed.
    EXPECT_EQ(app, url);

    // Without an engine the page is unavailable; without --app it is a new tab.
    ts::KillProc(engine);
    // Killing the engine does not free its port at once, so the test waits until it stops
    // answering.
    ASSERT_TRUE(ts::WaitUntil([] { return !ts::EngineAnswers(); }, 5000));
    ts::Proc offline = Launch("\"" + chrome + "\" --app=\"" + url + "\"");
    ts::Proc plain = Launch("\"" + chrome + "\"");
    HWND ho = nullptr, hp = nullptr;
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return (ho = ts::FindTop("Chrome_WidgetWin_1", offline.pid)) != nullptr; }, 15000));
    EXPECT_EQ(TitleOf(ho), "Page unavailable");
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (hp = ts::FindTop("Chrome_WidgetWin_1", plain.pid)) != nullptr; }, 15000));
    EXPECT_EQ(TitleOf(hp), "New Tab");
    // Chrome has been started three times: the bad token, offline and plain; each start adds one
    // record.
    EXPECT_EQ(ts::ReadRecords(ts::BrowserRecordPath(chrome)).size(), 3u);
}

TEST_F(Standins, RecorderRecordsAndHonoursConfig) {
    const std::string dir = ts::FreshDir(ts::Scratch("standins\\recorder"));
    // The recorder installed here exits with code 7, which Run must return.
    const std::string exe = ts::InstallRecorder(dir, "updater.exe", 0, 7);
    EXPECT_EQ(ts::Run("\"" + exe + "\" --check \"two words\"", "C:\\", 10000), 7u);
    std::vector<ts::Record> recs = ts::ReadRecords(ts::RecorderRecordPath(exe));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cwd, "C:\\");
    ASSERT_EQ(recs[0].Args().size(), 3u);
    // The quoted "two words" reaches the recorder as a single argument, the third after the
    // program name and --check.
    EXPECT_EQ(recs[0].Args()[2], "two words");
    EXPECT_NE(recs[0].pid, 0u);

    // The recorder is installed again over the same exe, this time to stay running (-1) instead of
    // exiting.
    ts::InstallRecorder(dir, "updater.exe", -1, 0);
    ts::Proc stay = Launch("\"" + exe + "\"");
    ASSERT_TRUE(stay.process);
    // Still running after 1.5 s shows that the new configuration took effect.
    EXPECT_EQ(WaitForSingleObject(stay.process, 1500), (DWORD)WAIT_TIMEOUT);
    ASSERT_TRUE(
        ts::WaitUntil([&] { return ts::ReadRecords(ts::RecorderRecordPath(exe)).size() == 2; }, 5000));
    // Records are appended in order, so the second record belongs to the process that stays.
    EXPECT_EQ(ts::ReadRecords(ts::RecorderRecordPath(exe))[1].pid, stay.pid);
}

TEST_F(Standins, HttpHandlerRunsRecorderWithUrl) {
    // A handler left registered by an earlier case that died would change what before records.
    ts::UnregisterHttpHandler(); // leftovers of a case that died
    // The command registered before the case; it must be back once the ScopedHttpHandler is gone.
    const std::string before = ts::HttpHandlerCommand();
    const std::string dir = ts::FreshDir(ts::Scratch("standins\\http"));
    // It stays, so its pid is its own until the case kills it.
    const std::string exe = ts::InstallRecorder(dir, "defbrowser.exe", -1);
    std::vector<ts::Record> recs;
    bool recorded = false;
    {
        ts::ScopedHttpHandler handler(exe);
        ASSERT_TRUE(handler.ok()) << ts::HttpHandlerCommand();
        const std::string url =
            std::string(ts::EngineBase()) + "/?desktop_auth=" + ts::PercentEncode(kOddToken);
        // ShellExecuteA returns a value greater than 32 on success.
        INT_PTR r = (INT_PTR)ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        EXPECT_GT(r, 32);
        recorded = ts::WaitUntil(
            [&] { return !(recs = ts::ReadRecords(ts::RecorderRecordPath(exe))).empty(); }, 10000);
        // The recorder was started by the shell, not by Launch, so each recorded pid is adopted
        // for TearDown to kill; it is still running, so the pid is its own.
        for (const ts::Record& rec : recs)
            Adopt(rec.pid);
    }
    // Leaving the scope must restore the earlier handler registration.
    EXPECT_EQ(ts::HttpHandlerCommand(), before);

    ASSERT_TRUE(recorded);
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> args = recs[0].Args();
    // The recorder must receive just its program name and the URL, with no extra arguments.
    ASSERT_EQ(args.size(), 2u) << recs[0].cmdLine;
    EXPECT_EQ(args[1], std::string(ts::EngineBase()) + "/?desktop_auth=" + ts::PercentEncode(kOddToken));
}

} // namespace
