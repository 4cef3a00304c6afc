// The machine's floor for updates: the release sequence that the installer
// writes into version.json, in a folder only administrators write. A silent
// install of a release below it is refused with its own exit code and
// changes nothing, so neither the updater nor any user can lower it.
#include <gtest/gtest.h>

#include "testsupport.h"
#include "product_setup.h"

namespace {

using namespace ps;

// ERROR_PRODUCT_VERSION: another version of this product is installed.
const DWORD kExitOlderRelease = 1638;

DWORD SilentInstall(const char* setup, const std::string& dir) {
    return ts::Run("\"" + ts::WinPath(setup) + "\" /S /D=" + dir, nullptr, 60000);
}

TEST(ReleaseSequence, ASilentInstallBelowTheInstalledSequenceChangesNothing) {
    RemoveRegistration();
    const std::string dir = ts::Scratch("sequence install");
    ts::RemoveTree(dir);
    ASSERT_EQ(SilentInstall(ORVANTA_SEQ_INSTALLED_SETUP, dir), 0u);
    // 18 digits, past 32 bits, as text from the build into version.json.
    EXPECT_NE(ts::ReadFile(dir + "\\version.json").find("\"sequence\": 300000000000000000}"), std::string::npos)
        << ts::ReadFile(dir + "\\version.json");

    const struct {
        const char* what;
        const char* setup;
        DWORD exitCode;
    } cases[] = {
        {"lower, same number of digits", ORVANTA_SEQ_LOWER_SETUP, kExitOlderRelease},
        {"fewer digits, though lexically higher", ORVANTA_SEQ_SHORTER_SETUP, kExitOlderRelease},
        {"the installed release again", ORVANTA_SEQ_INSTALLED_SETUP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = InstalledState(dir);
        EXPECT_EQ(SilentInstall(c.setup, dir), c.exitCode);
        if (c.exitCode != 0) {
            EXPECT_TRUE(InstalledState(dir) == before) << "the installation changed";
        }
        EXPECT_NE(ts::ReadFile(dir + "\\version.json").find("\"versionCode\": 132,"), std::string::npos);
    }

    ts::RemoveTree(dir);
    for (const std::string& lnk : Links())
        DeleteFileA(lnk.c_str());
    RemoveRegistration();
}

} // namespace
