// The rules both programs share: the version file as each program reads it,
// and the restricted DLL search.
#include "paths.h"
#include "rollout.h"
#include "sysdll.h"
#include "text.h"
#include "versionfile.h"

#include <gtest/gtest.h>

#include <random>

#include "testsupport.h"

namespace {

// The rollout terms as the signed document states them; a share the
// vendor got wrong halts rather than reaching everyone.
TEST(Rollout, TermsAsTheReleaseDocumentStatesThem) {
    const struct {
        const char* json;
        int share;
        bool critical;
    } cases[] = {
        {"{\"versionCode\": 131}", 1000, false},
        {"{\"versionCode\": 131, \"rollout\": 100, \"critical\": false}", 100, false},
        {"{\"versionCode\": 131, \"rollout\": 0, \"critical\": true}", 0, true},
        {"{\"rollout\":\t250, \"critical\": 1}", 250, true},
        {"{\"rollout\": 1001}", 0, false},
        {"{\"rollout\": -1}", 0, false},
        {"{\"rollout\": 99999999999}", 0, false},
        {"{\"rollout\": \"500\"}", 0, false},
        {"{\"critical\": 10}", 1000, false},
        {"{\"critical\": \"true\"}", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        RolloutTerms t;
        ReadRolloutTerms(c.json, &t);
        EXPECT_EQ(t.share, c.share);
        EXPECT_EQ(t.critical, c.critical);
    }
}

// 1000 random installation ids: each release draws a fresh group (most ids
// change bucket between two releases), a 100 per-mille share takes close to
// a tenth of them, and a halted and resumed release takes the same ones.
TEST(Rollout, EachReleaseDrawsAFreshGroupOfTheShareItNames) {
    std::mt19937_64 random(20261213);
    const int kIds = 1000;
    int moved = 0, inFirst = 0, inBoth = 0;
    const std::string dir = ts::FreshDir(ts::Scratch("rollout"));
    for (int i = 0; i < kIds; i++) {
        char id[INSTALLATION_ID_HEX + 1];
        snprintf(id, sizeof id, "%016llx%016llx", (unsigned long long)random(), (unsigned long long)random());
        int first = RolloutBucket(id, 131);
        int second = RolloutBucket(id, 132);
        ASSERT_GE(first, 0);
        ASSERT_LT(first, 1000);
        moved += first != second;
        inFirst += first < 100;
        inBoth += first < 100 && second < 100;
    }
    EXPECT_GT(moved, 950) << "two releases gave the same groups";
    EXPECT_GT(inFirst, 70);
    EXPECT_LT(inFirst, 130);
    EXPECT_LT(inBoth, 30) << "the same installations go first in every release";

    // The rule read through the id file, as both programs read it.
    char id[INSTALLATION_ID_HEX + 1];
    snprintf(id, sizeof id, "%016llx%016llx", (unsigned long long)random(), (unsigned long long)random());
    int bucket = RolloutBucket(id, 131);
    ASSERT_TRUE(ts::WriteFile(dir + "\\installation.id", std::string(id) + "\r\n"));
    const struct {
        const char* name;
        RolloutTerms terms;
        bool in;
    } steps[] = {
        {"bucket below the share", {bucket + 1, false}, true},
        {"halted", {0, false}, false},
        {"resumed", {bucket + 1, false}, true},
        {"share at the bucket", {bucket, false}, false},
        {"critical while halted", {0, true}, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(RolloutIncludes(&s.terms, dir.c_str(), 131), s.in);
    }

    // Without a usable id an installation is in: held back for ever it would
    // miss the fixes a broken one needs most. A halt still holds it.
    const RolloutTerms partial = {1, false};
    const RolloutTerms halted = {0, false};
    for (const char* text : {"", "0123456789abcdef", "0123456789abcdef0123456789abcdeg", "x"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(ts::WriteFile(dir + "\\installation.id", text));
        EXPECT_TRUE(RolloutIncludes(&partial, dir.c_str(), 131));
        EXPECT_FALSE(RolloutIncludes(&halted, dir.c_str(), 131));
    }
    DeleteFileA((dir + "\\installation.id").c_str());
    EXPECT_TRUE(RolloutIncludes(&partial, dir.c_str(), 131));
}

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
