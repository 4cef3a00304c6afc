// The rules both programs share: the version file as each program reads it,
// and the restricted DLL search.
#include "paths.h"
#include "sysdll.h"
#include "text.h"
#include "versionfile.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

// The launcher takes any version code as read and assumes 124; the updater
// takes a positive one and assumes 130. A value outside 32 bits means
// nothing either can compare, and each reads only the start of the file.
TEST(VersionFile, EachProgramReadsItByItsParameters) {
    const std::string dir = ts::FreshDir(ts::Scratch("versionfile"));
    const std::string pad600(600, ' ');
    const std::string pad1100(1100, ' ');
    struct {
        const char* name;
        const char* text; // NULL: no file
        std::string padding;
        int launcher;
        int updater;
    } cases[] = {
        {"missing file", NULL, "", 124, 130},
        {"missing key", "{\"version\": \"1.3.1\"}", "", 124, 130},
        {"131", "{\"versionCode\": 131}", "", 131, 131},
        {"zero", "{\"versionCode\": 0}", "", 0, 130},
        {"negative", "{\"versionCode\": -5}", "", -5, 130},
        {"quoted value", "{\"versionCode\": \"131\"}", "", 0, 130},
        {"19 digits", "{\"versionCode\": 1234567890123456789}", "", 124, 130},
        {"beyond 32 bits by one", "{\"versionCode\": 2147483648}", "", 124, 130},
        {"largest 32-bit value", "{\"versionCode\": 2147483647}", "", 2147483647, 2147483647},
        {"past the launcher's 511 bytes", "\"versionCode\": 131}", pad600, 124, 131},
        {"past the updater's 1023 bytes", "\"versionCode\": 131}", pad1100, 124, 130},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA((dir + "\\version.json").c_str());
        if (c.text) {
            ASSERT_TRUE(ts::WriteFile(dir + "\\version.json", "{" + c.padding + c.text));
        }
        InstalledVersion launcher = {-1, 9};
        InstalledVersion updater = {-1, 9};
        ReadVersionFile(dir.c_str(), &kLauncherVersionRule, &launcher);
        ReadVersionFile(dir.c_str(), &kUpdaterVersionRule, &updater);
        EXPECT_EQ(launcher.code, c.launcher);
        EXPECT_EQ(updater.code, c.updater);
        EXPECT_EQ(launcher.sequence, 0u);
    }
    ts::WriteFile(dir + "\\version.json", "{\"versionCode\": 131, \"sequence\": 1765600000123}");
    InstalledVersion v = {};
    ReadVersionFile(dir.c_str(), &kUpdaterVersionRule, &v);
    EXPECT_EQ(v.sequence, 1765600000123ULL);
    ts::RemoveTree(ts::Scratch("versionfile"));
}

// A cut result is reported, so that no caller uses a path that names some
// other file.
TEST(Text, TheFormatterSaysWhenItCuts) {
    char buf[8];
    EXPECT_TRUE(Format(buf, sizeof buf, "%s", "1234567"));
    EXPECT_STREQ(buf, "1234567");
    EXPECT_FALSE(Format(buf, sizeof buf, "%s", "12345678"));
    EXPECT_STREQ(buf, "1234567");
    EXPECT_FALSE(Format(buf, 0, "%s", "x"));
}

// Both programs settle on the same data folder: an absolute root only, and
// the temporary folder when neither variable gives one.
TEST(DataRoot, OneRuleForBothPrograms) {
    char saved[2][MAX_PATH] = {};
    GetEnvironmentVariableA("LOCALAPPDATA", saved[0], MAX_PATH);
    GetEnvironmentVariableA("APPDATA", saved[1], MAX_PATH);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string tempRoot = temp;
    tempRoot.pop_back();
    const std::string tooLong = "C:\\" + std::string(230, 'l');
    struct {
        const char* local; // NULL: unset
        const char* app;
        std::string root;
    } cases[] = {
        {"C:\\Users\\u\\AppData\\Local", "C:\\R", "C:\\Users\\u\\AppData\\Local"},
        {"C:\\Users\\u\\AppData\\Local\\", NULL, "C:\\Users\\u\\AppData\\Local"},
        {"D:", NULL, "D:"},
        {"D:\\", NULL, "D:"},
        {"\\\\server\\share\\u", NULL, "\\\\server\\share\\u"},
        {"D:relative", "C:\\Roaming", "C:\\Roaming"},
        {"relative\\dir", NULL, tempRoot},
        {NULL, NULL, tempRoot},
        {tooLong.c_str(), "C:\\Roaming", "C:\\Roaming"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.local ? c.local : "(unset)");
        SetEnvironmentVariableA("LOCALAPPDATA", c.local);
        SetEnvironmentVariableA("APPDATA", c.app);
        char root[PATH_BUF];
        ASSERT_TRUE(ResolveDataRoot(root, sizeof root));
        EXPECT_EQ(std::string(root), c.root);
    }
    SetEnvironmentVariableA("LOCALAPPDATA", saved[0]);
    SetEnvironmentVariableA("APPDATA", saved[1]);
}

// After the restriction, a DLL that a system DLL loads by its bare name
// comes from the system folder, also with a file of that name beside the
// program; without it the planted one is taken, which is what the
// restriction is for.
TEST(DllSearch, ABareNameAfterTheRestrictionComesFromTheSystemFolder) {
    const std::string dir = ts::FreshDir(ts::Scratch("dllsearch"));
    ASSERT_TRUE(ts::Copy(ts::Bin("dllsearch_probe.exe"), dir + "\\probe.exe"));
    // dwmapi: a system DLL that Wine has not loaded into the process before
    // (version.dll and the like are, so a bare load of theirs finds the one
    // already loaded whatever the search order).
    ASSERT_TRUE(ts::Copy(ts::Bin("planted_dll.dll"), dir + "\\dwmapi.dll"));
    EXPECT_EQ(ts::Run("\"" + dir + "\\probe.exe\" plain dwmapi.dll", dir.c_str(), 20000), 2u)
        << "the planted DLL is not taken even without the restriction: the test shows nothing";
    EXPECT_EQ(ts::Run("\"" + dir + "\\probe.exe\" restrict dwmapi.dll", dir.c_str(), 20000), 0u);
    ts::RemoveTree(ts::Scratch("dllsearch"));
}

} // namespace
