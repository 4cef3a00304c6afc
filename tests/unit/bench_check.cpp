/*
 * Runs OrvantaPro.exe by its quoted path and expects result zero.
 */
#include <gtest/gtest.h>
#include "testsupport.h"
TEST(Bench, LauncherExits) {
    DWORD code = ts::Run("\"" + ts::Bin("OrvantaPro.exe") + "\"", nullptr, 10000);
    EXPECT_EQ(code, 0u);
}
