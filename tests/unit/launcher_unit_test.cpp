// In-process tests of the launcher's steps: the window finder on real
// windows, the port probe on real sockets, the token file, the app URL, the
// profile cleanup, the browser candidates and the icon branding.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <stdlib.h>
#include <string.h>

#include "launcher.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

// ---------------------------------------------------------------------------
// Window finder
// ---------------------------------------------------------------------------

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Test windows need no behaviour of their own: every message gets the default handling, so
    // they can be created, shown, sent icon messages and destroyed like any plain window.
    return DefWindowProcA(h, m, w, l);
}

// Registers the class only the first time a name is seen in this process; later calls find it
// through GetClassInfoA and return, so many windows of one class, such as Chrome_WidgetWin_1, can
// be made without a second RegisterClassA for the same name.
void EnsureClass(const char* name) {
    // Fields left zero give the class no icons, cursor or background, so the branding test can
    // tell the icons BrandAppWindow puts on the class from what was there before.
    WNDCLASSA wc = {};
    if (GetClassInfoA(GetModuleHandleA(NULL), name, &wc))
        return;
    wc.lpfnWndProc = PlainProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = name;
    // The result is not checked here; a failed registration shows up as a null window from
    // MakeWindow, which the tests check.
    RegisterClassA(&wc);
}

// Visible gets WS_VISIBLE; Hidden gets neither flag; MinimisedHidden is minimised but never shown,
// the case kTitleModeCases expects the finder to accept although the window is not visible.
enum State { Visible, Hidden, MinimisedHidden };

HWND MakeWindow(const char* cls, const char* title, State state) {
    EnsureClass(cls);
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (state == Visible)
        style |= WS_VISIBLE;
    if (state == MinimisedHidden)
        style |= WS_MINIMIZE; // iconic but without WS_VISIBLE
    // A top-level window without parent or owner, so EnumWindows and the finder see it as they
    // would a browser frame; it belongs to the calling thread, which must also destroy it.
    return CreateWindowExA(0, cls, title, style, 10, 10, 200, 100, NULL, NULL, GetModuleHandleA(NULL), NULL);
}

// accepted means FindExistingAppWindow returns FALSE, ending the enumeration, and stores this
// window in the search.
struct FinderCase {
    const char* cls;
    const char* title;
    State state;
    bool accepted;
};

// In title mode the class must begin with Chrome_WidgetWin_ (a longer name that merely contains it
// is rejected), the title must be one of the app titles with exact case, and a hidden window
// counts only when it is minimised; "Orvanta Pro Setup" and "Orvanta Pro - Google Search" show
// that extra words after that title are refused.
const FinderCase kTitleModeCases[] = {
    {"CabinetWClass", "Orvanta Pro", Visible, false},
    {"ExploreWClass", "Orvanta Pro", Visible, false},
    {"Progman", "Orvanta Pro", Visible, false},
    {"WorkerW", "Orvanta Pro", Visible, false},
    {"ConsoleWindowClass", "Orvanta Pro", Visible, false},
    {"Shell_TrayWnd", "Orvanta Pro", Visible, false},
    {"OVUpdaterWndClass_Chrome_WidgetWin_1", "Orvanta Pro", Visible, false},
    {"SomeOtherBrowserFrame", "Orvanta Pro", Visible, false},
    {"Chrome_WidgetWin_1", "Orvanta Pro", Visible, true},
    {"Chrome_WidgetWin_0", "Garment Wholesale & Retail", Visible, true},
    {"Chrome_WidgetWin_1", "Garment Wholesale & Retail Enterprise ERP", Visible, true},
    {"Chrome_WidgetWin_1", "Orvanta Pro", Hidden, false},
    {"Chrome_WidgetWin_1", "Orvanta Pro", MinimisedHidden, true},
    {"Chrome_WidgetWin_1", "Orvanta Pro Setup", Visible, false},
    {"Chrome_WidgetWin_1", "Orvanta Pro - Google Search", Visible, false},
    {"Chrome_WidgetWin_1", "Orvanta Pro Updater", Visible, false},
    {"Chrome_WidgetWin_1", "Admin - Orvanta Pro", Visible, false},
    {"Chrome_WidgetWin_1", "orvanta pro", Visible, false},
    {"Chrome_WidgetWin_1", "ORVANTA PRO", Visible, false},
    {"Chrome_WidgetWin_1", "", Visible, false},
    {"Chrome_WidgetWin_1", "New Tab", Visible, false},
};

TEST(WindowFinder, TitleModeRules) {
    for (const FinderCase& c : kTitleModeCases) {
        SCOPED_TRACE(std::string(c.cls) + " / \"" + c.title + "\"");
        HWND w = MakeWindow(c.cls, c.title, c.state);
        EXPECT_NE(w, nullptr);
        if (!w)
            continue;
        // A zero process id selects title mode; found starts null so a rejected window must leave
        // it untouched.
        AppWindowSearch search = {0, NULL};
        // The enumeration callback is called directly on one window at a time, so each case is
        // judged alone, independent of the other windows on the desktop.
        BOOL goOn = FindExistingAppWindow(w, (LPARAM)&search);
        EXPECT_EQ(goOn == FALSE, c.accepted);
        EXPECT_EQ(search.found, c.accepted ? w : NULL);
        // Destroying each window before the next case keeps earlier cases out of later
        // enumerations.
        DestroyWindow(w);
    }
}

TEST(WindowFinder, ProcessIdModeTakesAnyTitleOfThatProcessOnly) {
    HWND untitled = MakeWindow("Chrome_WidgetWin_1", "", Visible);
    HWND searchPage = MakeWindow("Chrome_WidgetWin_1", "Orvanta Pro - Google Search", Visible);
    HWND hidden = MakeWindow("Chrome_WidgetWin_1", "Orvanta Pro", Hidden);
    HWND explorer = MakeWindow("CabinetWClass", "Orvanta Pro", Visible);

    for (HWND w : {untitled, searchPage}) {
        // With this process's id, the id decides instead of the title: the untitled window and the
        // search-page window are both taken.
        AppWindowSearch search = {GetCurrentProcessId(), NULL};
        EXPECT_FALSE(FindExistingAppWindow(w, (LPARAM)&search));
        EXPECT_EQ(search.found, w);
    }
    // The visibility and class rules still hold in process id mode: the hidden window and the
    // Explorer-class window are passed over.
    for (HWND w : {hidden, explorer}) {
        AppWindowSearch search = {GetCurrentProcessId(), NULL};
        EXPECT_TRUE(FindExistingAppWindow(w, (LPARAM)&search));
        EXPECT_EQ(search.found, nullptr);
    }

    // A matching title in another process is passed over.
    ts::Proc other = ts::Start("\"" + ts::Bin("window_standin.exe") +
                               "\" --class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state visible");
    // A separate process owning a Chrome_WidgetWin_1 window with the app title, so one window can
    // be judged against two different process ids.
    ASSERT_NE(other.pid, 0u);
    HWND foreign = NULL;
    // The other process creates its window some time after it starts, so the test polls for a
    // top-level window of that class owned by its id.
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return (foreign = ts::FindTop("Chrome_WidgetWin_1", other.pid)) != NULL; }, 10000));
    AppWindowSearch ours = {GetCurrentProcessId(), NULL};
    // Our process id against their window: the matching title does not make it ours.
    EXPECT_TRUE(FindExistingAppWindow(foreign, (LPARAM)&ours));
    EXPECT_EQ(ours.found, nullptr);
    AppWindowSearch theirs = {other.pid, NULL};
    // Their process id against the same window: accepted, so the rejection above came from the id
    // alone.
    EXPECT_FALSE(FindExistingAppWindow(foreign, (LPARAM)&theirs));
    EXPECT_EQ(theirs.found, foreign);

    TerminateProcess(other.process, 0);
    ts::Finish(other, 5000);
    for (HWND w : {untitled, searchPage, hidden, explorer})
        DestroyWindow(w);
}

// The finder's search followed by a call counter.
struct CountedSearch {
    // The finder's search is the first member, so the counter can sit next to it in the one LPARAM
    // EnumWindows passes through.
    AppWindowSearch search;
    int calls;
};

// Counts every callback call, including the one that accepts and stops, then defers the decision
// to the real finder.
BOOL CALLBACK CountingFinder(HWND w, LPARAM p) {
    CountedSearch* probe = reinterpret_cast<CountedSearch*>(p);
    ++probe->calls;
    return FindExistingAppWindow(w, (LPARAM)&probe->search);
}

TEST(WindowFinder, FirstAcceptableWindowStopsTheEnumeration) {
    HWND a = MakeWindow("Chrome_WidgetWin_1", "one", Visible);
    HWND b = MakeWindow("Chrome_WidgetWin_1", "two", Visible);
    // Process id mode with this process's id: the first of our windows that EnumWindows reaches is
    // accepted, whatever its title.
    CountedSearch probe = {{GetCurrentProcessId(), NULL}, 0};
    EnumWindows(CountingFinder, (LPARAM)&probe);
    HWND found = probe.search.found;
    // Either window may come first; the test does not assume which one the Z order puts on top.
    ASSERT_TRUE(found == a || found == b);
    // Enumeration stopped at the accepted window: later windows were not seen.
    int position = 0;
    for (const ts::Window& w : ts::TopWindows()) {
        ++position;
        if (w.hwnd == found)
            break;
    }
    // Equal counts mean the callback ran once per window up to the accepted one and never after
    // it.
    EXPECT_EQ(probe.calls, position);
    DestroyWindow(a);
    DestroyWindow(b);
}

// ---------------------------------------------------------------------------
// Stale browser: the pid file against the process's creation time
// ---------------------------------------------------------------------------

ULONGLONG Ticks(const FILETIME& t) {
    // FILETIME joined into one 64-bit count of 100 ns intervals, so a time can be moved by plain
    // addition.
    return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime;
}
// The inverse of Ticks: low and high halves back into a FILETIME.
FILETIME FromTicks(ULONGLONG v) {
    FILETIME t;
    t.dwLowDateTime = (DWORD)v;
    t.dwHighDateTime = (DWORD)(v >> 32);
    return t;
}
// 10,000,000 intervals of 100 ns make one second.
const ULONGLONG kSecond = 10000000ULL;

// A pid file written before its process was created names some other,
// later process with a reused id; within the slack it is still the browser.
TEST(StaleBrowser, ProcessCreatedAfterThePidFileIsNotTheBrowser) {
    // Any live process with a known id and creation time will do; the hidden window only keeps it
    // running.
    ts::Proc running =
        ts::Start("\"" + ts::Bin("window_standin.exe") + "\" --class x --title x --state hidden");
    ASSERT_NE(running.process, nullptr);
    FILETIME created, exited, kernel, user;
    // The creation time is the reference every case's file time is set against.
    ASSERT_TRUE(GetProcessTimes(running.process, &created, &exited, &kernel, &user));
    std::string dir = ts::FreshDir(ts::Scratch("stale"));
    std::string pidFile = dir + "\\browser.pid";

    // The slack lies between one second and one minute: a file written a second before the process
    // started still names it, one written a minute before does not.
    struct {
        const char* name;
        long long writtenAfterCreation; // seconds; negative: before
        bool live;
    } cases[] = {{"written after the start", 30, true},
                 {"written a second before the start", -1, true},
                 {"written a minute before the start", -60, false},
                 {"written a day before the start", -86400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing the pid also stamps the file with the current time, so its write time is set
        // afterwards, never before.
        ASSERT_TRUE(ts::WriteFile(pidFile, std::to_string(running.pid) + "\r\n"));
        // FILE_WRITE_ATTRIBUTES is all SetFileTime needs; the content stays as written.
        HANDLE f = CreateFileA(pidFile.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               0, NULL);
        EXPECT_NE(f, INVALID_HANDLE_VALUE);
        // For the minute case: created minus 60 × 10,000,000 = 600,000,000 ticks; the negative
        // product added to an unsigned count wraps to the right earlier time.
        FILETIME written = FromTicks(Ticks(created) + c.writtenAfterCreation * (long long)kSecond);
        // Only the last write time is set; creation and access times are passed as null and stay
        // as they are.
        EXPECT_TRUE(SetFileTime(f, NULL, NULL, &written));
        CloseHandle(f);
        // A live browser gives its pid back; a file judged stale gives zero.
        EXPECT_EQ(ReadLiveBrowserPid(pidFile.c_str()), c.live ? running.pid : 0u);
    }
    TerminateProcess(running.process, 0);
    ts::Finish(running, 5000);
    EXPECT_EQ(ReadLiveBrowserPid(pidFile.c_str()), 0u) << "an ended process is no browser";
    ts::RemoveTree(dir);
}

// ---------------------------------------------------------------------------
// Port probe
// ---------------------------------------------------------------------------

SOCKET Listen4567() {
    // Each call starts Winsock for itself; the test that uses it calls WSACleanup once at its end
    // to balance it.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // 4567 on loopback is the address the probe checks, the same one the app URL names.
    a.sin_port = htons(4567);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Binding fails when something else already holds the port; INVALID_SOCKET then lets the test
    // stop at its ASSERT instead of probing someone else's listener.
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

TEST(PortProbe, ListenerAnswersAtOnceAndSeesNoData) {
    SOCKET l = Listen4567();
    ASSERT_NE(l, INVALID_SOCKET);
    DWORD t0 = GetTickCount();
    EXPECT_TRUE(isPortListening());
    // 140 ms lies below the probe's 150 ms cap, so a probe that waited out the whole cap before
    // answering fails here.
    EXPECT_LT(GetTickCount() - t0, 140u) << "returned only after the full wait";

    // The probe's connection waits in the listen backlog until it is accepted here, after the
    // probe has already returned.
    SOCKET c = accept(l, NULL, NULL);
    ASSERT_NE(c, INVALID_SOCKET);
    char buf[16];
    // recv gives 0 only for an orderly close with nothing sent before it; data would give a
    // positive count and a reset would give SOCKET_ERROR.
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0) << "the probe sent data or did not close";
    closesocket(c);
    closesocket(l);
    // Balances the WSAStartup done in Listen4567.
    WSACleanup();
}

// A closed port is false, and the 150 ms cap bounds the probe whether the
// refusal comes at once (loopback under Wine) or not at all.
TEST(PortProbe, NoListenerIsFalseWithinTheCap) {
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(isPortListening());
    // 1000 ms leaves room for a slow machine while still catching a probe without a cap.
    EXPECT_LT(GetTickCount() - t0, 1000u);
}

TEST(PortProbe, ManyCallsLeaveWinsockBalanced) {
    for (int i = 0; i < 5; i++)
        isPortListening();
    // Each call cleaned up its own start-up: one more cleanup than our own
    // start-ups would fail with WSANOTINITIALISED.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    // The error code shows the failure came from Winsock not being started, not from another
    // cause.
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// ---------------------------------------------------------------------------
// Data root, session token and app URL
// ---------------------------------------------------------------------------

TEST(DataRoot, LocalAppDataThenAppDataThenTemp) {
    // The real values are saved and put back at the end so later tests see the environment they
    // started with.
    char saveLocal[MAX_PATH] = {}, saveRoaming[MAX_PATH] = {};
    GetEnvironmentVariableA("LOCALAPPDATA", saveLocal, MAX_PATH);
    GetEnvironmentVariableA("APPDATA", saveRoaming, MAX_PATH);
    char root[PATH_BUF];

    SetEnvironmentVariableA("LOCALAPPDATA", "C:\\local");
    SetEnvironmentVariableA("APPDATA", "C:\\roaming");
    ASSERT_TRUE(ResolveDataRoot(root, sizeof root));
    EXPECT_STREQ(root, "C:\\local");

    // An empty LOCALAPPDATA counts as unset and APPDATA is taken.
    SetEnvironmentVariableA("LOCALAPPDATA", "");
    ASSERT_TRUE(ResolveDataRoot(root, sizeof root));
    EXPECT_STREQ(root, "C:\\roaming");

    // Relative or too long values never become the base of a path.
    std::string tooLong = "C:\\" + std::string(300, 'x');
    // A LOCALAPPDATA value longer than MAX_PATH and a relative APPDATA together leave only the
    // temporary folder.
    SetEnvironmentVariableA("LOCALAPPDATA", tooLong.c_str());
    SetEnvironmentVariableA("APPDATA", "relative\\dir");
    ASSERT_TRUE(ResolveDataRoot(root, sizeof root));
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA ends its result with a backslash; the root is compared without it.
    temp[strlen(temp) - 1] = 0;
    EXPECT_STREQ(root, temp);
    EXPECT_LT(strlen(root), sizeof root);

    SetEnvironmentVariableA("LOCALAPPDATA", saveLocal);
    SetEnvironmentVariableA("APPDATA", saveRoaming);
}

// An absolute path of exactly `length` characters.
std::string PathOfLength(size_t length) {
    // The 10-character prefix is filled up with r to the wanted length: PathOfLength(12) gives
    // C:\ovtest\rr.
    std::string p = "C:\\ovtest\\";
    p += std::string(length - p.size(), 'r');
    return p;
}

// The longest path under the data root is the search pattern of the
// profile's "Sessions_Encrypted" folder; it must fit 259 characters.
const size_t kLongestDataSuffix = strlen("\\OrvantaPro\\AppProfile\\Default\\Sessions_Encrypted\\*.*");

TEST(DataRoot, ARootWhoseDerivedPathsDoNotFitIsPassedOver) {
    char saveLocal[MAX_PATH] = {}, saveRoaming[MAX_PATH] = {};
    GetEnvironmentVariableA("LOCALAPPDATA", saveLocal, MAX_PATH);
    GetEnvironmentVariableA("APPDATA", saveRoaming, MAX_PATH);
    // The suffix is 53 characters, so the longest usable root is PATH_BUF minus 54: root, suffix
    // and the terminating zero together just fill the buffer.
    const size_t limit = PATH_BUF - 1 - kLongestDataSuffix;
    struct {
        size_t length;
        bool used;
    } cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {limit + 40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("root of " + std::to_string(c.length) + " characters");
        std::string root = PathOfLength(c.length);
        SetEnvironmentVariableA("LOCALAPPDATA", root.c_str());
        // A root that does not fit must fall back to APPDATA, not be cut.
        SetEnvironmentVariableA("APPDATA", "C:\\roaming");
        char resolved[PATH_BUF];
        EXPECT_TRUE(ResolveDataRoot(resolved, sizeof resolved));
        EXPECT_EQ(std::string(resolved), c.used ? root : std::string("C:\\roaming"));
        // DataRootFits gives the same verdict ResolveDataRoot acted on.
        EXPECT_EQ(DataRootFits(root.c_str()), c.used);

        // The same rule for APPDATA: the temporary folder comes next.
        SetEnvironmentVariableA("LOCALAPPDATA", NULL);
        // With LOCALAPPDATA unset, the same length rule for APPDATA decides between it and the
        // temporary folder.
        SetEnvironmentVariableA("APPDATA", root.c_str());
        EXPECT_TRUE(ResolveDataRoot(resolved, sizeof resolved));
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        temp[strlen(temp) - 1] = 0;
        // The temporary folder is again compared without its trailing backslash.
        EXPECT_EQ(std::string(resolved), c.used ? root : std::string(temp));
    }
    SetEnvironmentVariableA("LOCALAPPDATA", saveLocal);
    SetEnvironmentVariableA("APPDATA", saveRoaming);
}

// The longest path under the install directory is "\core-engine.exe".
TEST(InstallDir, ADirectoryWhoseFilesDoNotFitIsNotUsed) {
    // "\core-engine.exe" is 16 characters, so the limit is PATH_BUF minus 17, leaving room for the
    // terminating zero.
    const size_t limit = PATH_BUF - 1 - strlen("\\core-engine.exe");
    struct {
        size_t length;
        bool fits;
    } cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("directory of " + std::to_string(c.length) + " characters");
        // Uses the same absolute paths of exact length as the data root cases.
        EXPECT_EQ(InstallDirFits(PathOfLength(c.length).c_str()), c.fits);
    }
}

// rewritten means the file afterwards holds the token that was handed back, followed by CRLF.
struct TokenCase {
    const char* name;
    const char* file;  // nullptr: no file
    const char* token; // nullptr: a newly generated token
    bool rewritten;
};

// Leading blank lines and spaces are skipped and the first word is kept; fewer than 8 characters,
// only whitespace, a double quote or a final backslash reject the file, and anything past 63
// characters is cut: the 70-character case keeps exactly 63.
const TokenCase kTokenCases[] = {
    {"no file", nullptr, nullptr, true},
    {"7 characters", "abcdefg\r\n", nullptr, true},
    {"8 characters", "abcdefgh\r\n", "abcdefgh", false},
    {"over 63", "A123456789B123456789C123456789D123456789E123456789F123456789G123456789\n",
     "A123456789B123456789C123456789D123456789E123456789F123456789G12", false},
    {"leading blank lines", "\r\n\r\n   \tspaced-token-1\r\n", "spaced-token-1", false},
    {"several words", "first-word second-word\r\nthird\r\n", "first-word", false},
    {"only whitespace", " \r\n\t\r\n", nullptr, true},
    {"double quote", "bad\"token123\r\n", nullptr, true},
    // The engine's argument parser would read abcdefgh\" as abcdefgh" while
    // the URL carries abcdefgh%5C.
    {"ends in a backslash", "abcdefgh\\\r\n", nullptr, true},
    {"backslash inside", "abc\\defgh\r\n", "abc\\defgh", false},
    {"url characters", "a&b#c%d+e/f\r\n", "a&b#c%d+e/f", false},
};

bool LooksGenerated(const char* t) {
    // The length check comes first: strchr also finds the terminating zero, so it must be known
    // that none of positions 7 to 22 holds one.
    if (strlen(t) != 23 || strncmp(t, "OV_SEC_", 7) != 0)
        return false;
    for (int i = 7; i < 23; i++)
        if (!strchr("0123456789ABCDEF", t[i]))
            return false;
    return true;
}

TEST(SessionToken, FileCases) {
    std::string root = ts::FreshDir(ts::Scratch("token"));
    std::string dataDir = root + "\\OrvantaPro";
    std::string path = dataDir + "\\session.token";
    for (const TokenCase& c : kTokenCases) {
        SCOPED_TRACE(c.name);
        // Emptied for every case, so "no file" really has none and one case's rewrite cannot reach
        // the next.
        ts::FreshDir(dataDir);
        if (c.file)
            ts::WriteFile(path, c.file);
        char token[TOKEN_BUF];
        // The root given is the data root; the token file lies at OrvantaPro\session.token below
        // it.
        SettleSessionToken(root.c_str(), token, sizeof token);
        if (c.token) {
            EXPECT_STREQ(token, c.token) << c.name;
        } else {
            EXPECT_TRUE(LooksGenerated(token)) << c.name << ": " << token;
        }
        std::string after = ts::ReadFile(path);
        if (c.rewritten)
            EXPECT_EQ(after, std::string(token) + "\r\n") << c.name;
        else
            EXPECT_EQ(after, c.file) << c.name;
    }
    ts::RemoveTree(root);
}

TEST(SessionToken, GeneratedTokensDiffer) {
    char a[TOKEN_BUF], b[TOKEN_BUF];
    // The random source is passed in, so a test can hand GenerateToken a failing one.
    GenerateToken(a, sizeof a, BCryptGenRandom);
    GenerateToken(b, sizeof b, BCryptGenRandom);
    EXPECT_TRUE(LooksGenerated(a));
    // Two calls in the same tick from the same process must still differ, which only the random
    // bytes can give.
    EXPECT_STRNE(a, b) << "same tick and pid must not give the same token";
}

// The system's random source fails on no test machine; this one does.
NTSTATUS WINAPI FailingRandomSource(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG) {
    // It has BCryptGenRandom's signature, so GenerateToken can take it in its place; it never
    // fills the buffer.
    return (NTSTATUS)0xC0000001L; // STATUS_UNSUCCESSFUL
}

// Without a random source the token is made of the tick count and the
// process id, in the same form.
TEST(SessionToken, FallsBackToTickAndProcessIdWhenTheRandomSourceFails) {
    DWORD before = GetTickCount();
    char token[TOKEN_BUF];
    // The tick count is read before and after the call, so the tick inside the token can be
    // bounded from both sides.
    GenerateToken(token, sizeof token, FailingRandomSource);
    DWORD after = GetTickCount();

    ASSERT_TRUE(LooksGenerated(token)) << token;
    // The first 8 hex digits after OV_SEC_ are the tick; copying just those stops strtoul from
    // reading on into the pid. For tick 0x0001E240 and pid 0x1A4 the token is
    // OV_SEC_0001E240000001A4.
    DWORD tick = (DWORD)strtoul(std::string(token + 7, 8).c_str(), NULL, 16);
    // The last 8 digits run to the end of the string, so strtoul can read them in place.
    DWORD pid = (DWORD)strtoul(token + 15, NULL, 16);
    // Unsigned differences: a tick count that wrapped in between still fits.
    EXPECT_LE(tick - before, after - before) << "not the tick count of the call";
    EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST(SessionToken, MissingDataDirectoryStillGivesAToken) {
    char token[TOKEN_BUF];
    // A data root that does not exist: a token is made all the same.
    SettleSessionToken("C:\\ovtest\\does-not-exist", token, sizeof token);
    EXPECT_TRUE(LooksGenerated(token));
    // No folder is created just to hold the token file.
    EXPECT_FALSE(ts::Exists("C:\\ovtest\\does-not-exist"));
}

// Letters, digits and - . _ ~ stay as they are; every other byte becomes %XX with capital hex, a
// space as %20 and not +, and bytes above 0x7F one by one without conversion to UTF-8.
TEST(AppUrl, TokenIsPercentEncoded) {
    struct {
        const char* token;
        const char* url;
    } cases[] = {
        {"OV_SEC_0123456789ABCDEF", "http://127.0.0.1:4567/?desktop_auth=OV_SEC_0123456789ABCDEF"},
        {"a-b.c_d~e", "http://127.0.0.1:4567/?desktop_auth=a-b.c_d~e"},
        {"a&b#c%d+e f", "http://127.0.0.1:4567/?desktop_auth=a%26b%23c%25d%2Be%20f"},
        {"\xE9t\xE9/?=", "http://127.0.0.1:4567/?desktop_auth=%E9t%E9%2F%3F%3D"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.token);
        char url[APP_URL_BUF];
        BuildAppUrl(c.token, url, sizeof url);
        EXPECT_STREQ(url, c.url);
    }
    char longToken[TOKEN_BUF];
    // 63 characters is the longest token the file rule keeps, and % is a character that triples
    // when encoded.
    memset(longToken, '%', 63);
    longToken[63] = 0;
    char url[APP_URL_BUF];
    BuildAppUrl(longToken, url, sizeof url);
    // The 36-character prefix plus 63 × 3 = 189 gives 225 characters, all of which must be in the
    // URL.
    EXPECT_EQ(strlen(url), strlen("http://127.0.0.1:4567/?desktop_auth=") + 63 * 3) << "cut";
}

// ---------------------------------------------------------------------------
// Browser candidates and profile cleanup
// ---------------------------------------------------------------------------

TEST(BrowserDiscovery, CandidateOrder) {
    std::string base = ts::FreshDir(ts::Scratch("candidates"));
    std::string pf = base + "\\pf", pf86 = base + "\\pf86", data = base + "\\data";
    char savePf[MAX_PATH] = {}, savePf86[MAX_PATH] = {};
    GetEnvironmentVariableA("ProgramFiles", savePf, MAX_PATH);
    GetEnvironmentVariableA("ProgramFiles(x86)", savePf86, MAX_PATH);
    // Both Program Files variables point into the scratch folder, so browsers installed on the
    // machine cannot be found.
    SetEnvironmentVariableA("ProgramFiles", pf.c_str());
    SetEnvironmentVariableA("ProgramFiles(x86)", pf86.c_str());

    const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
    const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
    // Every Edge location comes before any Chrome location, and within each browser the order is
    // ProgramFiles, then ProgramFiles(x86), then the data folder given to FindBrowser.
    struct {
        std::vector<std::string> present;
        std::string expected; // empty: none found
    } cases[] = {
        {{pf + edge, pf86 + edge, data + edge, pf + chrome}, pf + edge},
        {{pf86 + edge, data + edge}, pf86 + edge},
        {{data + edge, pf + chrome}, data + edge},
        {{pf86 + chrome, data + chrome}, pf86 + chrome},
        {{data + chrome}, data + chrome},
        {{pf + chrome, data + chrome}, pf + chrome},
        {{}, ""},
    };
    for (auto& c : cases) {
        // Each case starts from an empty tree, so only the listed files are present.
        ts::FreshDir(base);
        for (const std::string& p : c.present) {
            ts::MakeDirs(p.substr(0, p.rfind('\\')));
            // A small file at each candidate path is all these cases need.
            ts::WriteFile(p, "MZ");
        }
        SCOPED_TRACE(c.expected.empty() ? std::string("none present") : c.expected);
        char found[PATH_BUF] = {};
        // The data folder is the third place searched for each browser.
        bool ok = FindBrowser(data.c_str(), found, sizeof found);
        EXPECT_EQ(ok, !c.expected.empty());
        if (ok) {
            EXPECT_EQ(std::string(found), c.expected);
        }
    }

    // An unset ProgramFiles(x86) skips its candidates instead of probing a
    // path built from an empty base.
    SetEnvironmentVariableA("ProgramFiles(x86)", NULL);
    ts::FreshDir(base);
    ts::MakeDirs(data + "\\Google\\Chrome\\Application");
    // Only the data folder's Chrome is present, so finding it shows the unset variable made no
    // candidate fail the search.
    ts::WriteFile(data + chrome, "MZ");
    char found[PATH_BUF] = {};
    ASSERT_TRUE(FindBrowser(data.c_str(), found, sizeof found));
    EXPECT_EQ(std::string(found), data + chrome);

    // The saved Program Files values go back before the scratch tree is removed.
    SetEnvironmentVariableA("ProgramFiles", savePf);
    SetEnvironmentVariableA("ProgramFiles(x86)", savePf86);
    ts::RemoveTree(base);
}

// Paths under the profile, each with whether the cleanup removes it.
struct CleanupCase {
    const char* path;
    bool deleted;
};

// Every file directly in Sessions or Sessions_Encrypted goes, also names starting with dots, while
// their subfolders stay; the four Current and Last files and Session Storage's contents go too.
// Sessions_Encrypted.bak stays, so only the exact folder name counts.
const CleanupCase kCleanupCases[] = {
    {"\\Default\\Sessions\\Session_1", true},
    {"\\Default\\Sessions\\Tabs_2", true},
    {"\\Default\\Sessions\\.hidden", true},
    {"\\Default\\Sessions\\..twodots", true},
    {"\\Default\\Sessions\\sub\\inner", false},
    // Chromium 156 keeps the app session (URL and token) here as well.
    {"\\Default\\Sessions_Encrypted\\Apps_13400000000000000", true},
    {"\\Default\\Sessions_Encrypted\\Session_13400000000000001", true},
    {"\\Default\\Sessions_Encrypted\\sub\\inner", false},
    {"\\Default\\Session Storage\\000003.log", true},
    {"\\Default\\Current Session", true},
    {"\\Default\\Current Tabs", true},
    {"\\Default\\Last Session", true},
    {"\\Default\\Last Tabs", true},
    {"\\Default\\Sessions_Encrypted.bak", false},
    {"\\Default\\Preferences", false},
    {"\\Local State", false},
};

TEST(ProfileCleanup, DeletesSessionFilesAndKeepsSubfolders) {
    std::string profile = ts::FreshDir(ts::Scratch("profile\\AppProfile"));
    for (const CleanupCase& c : kCleanupCases) {
        std::string path = profile + c.path;
        // Each file's folders are made first, so a missing folder cannot stop a file from being
        // written.
        ts::MakeDirs(path.substr(0, path.rfind('\\')));
        ASSERT_TRUE(ts::WriteFile(path, "x")) << c.path;
    }

    // Runs on the profile folder itself; the listed paths lie under its Default folder.
    ClearSavedSessions(profile.c_str());

    for (const CleanupCase& c : kCleanupCases)
        EXPECT_EQ(ts::Exists(profile + c.path), !c.deleted) << c.path;
    EXPECT_TRUE(ts::IsDir(profile + "\\Default\\Sessions\\sub"));
    // The subfolders themselves survive, not only the files inside them.
    EXPECT_TRUE(ts::IsDir(profile + "\\Default\\Sessions_Encrypted\\sub"));

    // A fresh profile without "Default" is no error.
    std::string fresh = ts::FreshDir(ts::Scratch("profile\\Fresh"));
    // A profile with no Default folder must not make the cleanup fail.
    ClearSavedSessions(fresh.c_str());
    EXPECT_TRUE(ts::IsDir(fresh));
    ts::RemoveTree(ts::Scratch("profile"));
}

// ---------------------------------------------------------------------------
// Icon branding
// ---------------------------------------------------------------------------

// Wine 8 does not carry WM_SETICON or class-icon changes to another
// process's window, so the branding is checked on a window that another
// thread of this process owns, as the browser's thread would.
struct UiThread {
    // Set by the UI thread before it signals ready; the test reads it only after the wait.
    HWND hwnd = NULL;
    HANDLE thread = NULL;
    // A manual-reset event, created unsignalled, that the UI thread sets once its window exists.
    HANDLE ready = NULL;
    DWORD id = 0;
};

// The thread creates the window, signals ready, then pumps messages, so the test thread's
// SendMessageA calls get answers.
DWORD WINAPI UiThreadMain(LPVOID p) {
    UiThread* t = static_cast<UiThread*>(p);
    EnsureClass("Chrome_WidgetWin_1");
    t->hwnd = CreateWindowExA(0, "Chrome_WidgetWin_1", "Orvanta Pro", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                              40, 300, 200, NULL, NULL, GetModuleHandleA(NULL), NULL);
    // Set after hwnd is stored, so the waiting thread never sees it null when creation succeeded.
    SetEvent(t->ready);
    MSG m;
    // GetMessageA gives 0 on WM_QUIT and -1 on error; the loop ends on both.
    while (GetMessageA(&m, NULL, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}

TEST(IconBranding, BigAndSmallIconsReachWindowAndClass) {
    UiThread ui;
    ui.ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    ui.thread = CreateThread(NULL, 0, UiThreadMain, &ui, 0, &ui.id);
    ASSERT_EQ(WaitForSingleObject(ui.ready, 5000), WAIT_OBJECT_0);
    ASSERT_NE(ui.hwnd, nullptr);

    HICON big = NULL, small = NULL;
    // Icon resource 1 of the test module, loaded in two sizes.
    LoadAppIcons(GetModuleHandleA(NULL), &big, &small);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    ICONINFO info = {};
    BITMAP bm = {};
    ASSERT_TRUE(GetIconInfo(big, &info));
    // A monochrome icon has no colour bitmap, so the mask is measured instead.
    GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    // The big icon is loaded 48 pixels wide and the small one 16.
    EXPECT_EQ(bm.bmWidth, 48);
    ASSERT_TRUE(GetIconInfo(small, &info));
    GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 16);

    // Sets both icons on the window and on its class, and brings the window to the foreground.
    BrandAppWindow(ui.hwnd, big, small);
    EXPECT_EQ((HICON)SendMessageA(ui.hwnd, WM_GETICON, ICON_BIG, 0), big);
    EXPECT_EQ((HICON)SendMessageA(ui.hwnd, WM_GETICON, ICON_SMALL, 0), small);
    // The class icons change too, so every window of that class in this process shows them.
    EXPECT_EQ((HICON)GetClassLongPtrA(ui.hwnd, GCLP_HICON), big);
    EXPECT_EQ((HICON)GetClassLongPtrA(ui.hwnd, GCLP_HICONSM), small);
    EXPECT_EQ(GetForegroundWindow(), ui.hwnd);

    // A window of a module without icon 1: no icon is set, the window is
    // still brought forward.
    HWND other = MakeWindow("Chrome_WidgetWin_2", "other", Visible);
    // Another window is made foreground first, so the next check shows that BrandAppWindow brought
    // ui.hwnd forward.
    SetForegroundWindow(other);
    // Non-null starting values show LoadAppIcons writes null for a missing icon instead of leaving
    // its outputs alone.
    HICON none1 = (HICON)1, none2 = (HICON)1;
    // kernel32.dll is taken as a module without icon resource 1.
    LoadAppIcons(GetModuleHandleA("kernel32.dll"), &none1, &none2);
    EXPECT_EQ(none1, nullptr);
    EXPECT_EQ(none2, nullptr);
    BrandAppWindow(ui.hwnd, none1, none2);
    EXPECT_EQ(GetForegroundWindow(), ui.hwnd);
    // Null icons leave the window's earlier big icon in place.
    EXPECT_EQ((HICON)SendMessageA(ui.hwnd, WM_GETICON, ICON_BIG, 0), big);

    // WM_QUIT waits in the thread's queue while the sent WM_CLOSE is handled inside GetMessageA
    // and destroys the window; then WM_QUIT ends the loop.
    PostThreadMessageA(ui.id, WM_QUIT, 0, 0);
    SendMessageA(ui.hwnd, WM_CLOSE, 0, 0);
    WaitForSingleObject(ui.thread, 5000);
    // other was created by this thread, so this thread destroys it.
    DestroyWindow(other);
}

// A window whose thread stops taking messages once it is up, as a hung
// browser's does.
DWORD WINAPI HungThreadMain(LPVOID p) {
    UiThread* t = static_cast<UiThread*>(p);
    EnsureClass("Chrome_WidgetWin_1");
    t->hwnd = CreateWindowExA(0, "Chrome_WidgetWin_1", "Orvanta Pro", WS_OVERLAPPEDWINDOW | WS_MINIMIZE, 40,
                              40, 300, 200, NULL, NULL, GetModuleHandleA(NULL), NULL);
    // Shown minimised without activation, so it is visible and iconic like a browser window
    // minimised by the user.
    ShowWindow(t->hwnd, SW_SHOWMINNOACTIVE);
    SetEvent(t->ready);
    // From here the thread never takes a message, so anything that waits for it to answer waits
    // for ever.
    Sleep(INFINITE);
    return 0;
}

// Runs on a separate thread, so the test thread can wait for it with a time-out instead of hanging
// itself.
DWORD WINAPI ActivateAndBrand(LPVOID p) {
    HWND hwnd = static_cast<HWND>(p);
    ActivateAppWindow(hwnd);
    HICON big = NULL, small = NULL;
    LoadAppIcons(GetModuleHandleA(NULL), &big, &small);
    BrandAppWindow(hwnd, big, small);
    return 0;
}

// ShowWindow, BringWindowToTop and SendMessageA on such a window would wait
// for ever; activation and branding must come back within one message
// time-out (about 1 s) each, plus a margin.
TEST(HungWindow, ActivationAndBrandingDoNotWaitForIt) {
    UiThread hung;
    hung.ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    hung.thread = CreateThread(NULL, 0, HungThreadMain, &hung, 0, &hung.id);
    ASSERT_EQ(WaitForSingleObject(hung.ready, 5000), WAIT_OBJECT_0);
    ASSERT_NE(hung.hwnd, nullptr);
    ASSERT_TRUE(IsIconic(hung.hwnd));

    HANDLE caller = CreateThread(NULL, 0, ActivateAndBrand, hung.hwnd, 0, NULL);
    // One message time-out for activation and one for branding, plus 2000 ms margin: with the
    // roughly 1 s time-out given above, about 4 s.
    EXPECT_EQ(WaitForSingleObject(caller, 2 * kWindowMessageTimeoutMs + 2000), WAIT_OBJECT_0)
        << "activation or branding waited for the hung window's thread";
    // The test process ends with both threads stuck; ending the hung one
    // here could leave the window manager's state of this process broken.
    CloseHandle(caller);
}

} // namespace
