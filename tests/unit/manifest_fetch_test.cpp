// fetchManifest against the local update service: what arrives is what the
// buffer holds, up to 4095 bytes; no connection leaves the buffer alone.
#include "manifest.h"
#include "sysapi.h"

#include <gtest/gtest.h>

#include "service.h"
#include "testsupport.h"

namespace {

// The updater loads WinINet from the system folder itself; so do these tests.
const bool kApiLoaded = LoadSystemApi();

// The path the local service is told to answer on; the request count in
// SecureFirstThenPlainReachesBothServices matches recorded requests against it, so both manifest
// URLs must request this path.
const char kManifestPath[] = "/api/v1/updates/latest";

class FetchManifest : public ::testing::Test {
  protected:
    // WinINet session opened in SetUp with kUserAgent and closed in TearDown; every fetch in these
    // tests goes through it.
    HINTERNET net = NULL;
    char buffer[MANIFEST_BUF];
    void SetUp() override {
        ASSERT_TRUE(kApiLoaded);
        // The reset and a fresh release folder whose latest.json holds {"versionCode": 131} give
        // each test the same default answer, unless the test overrides the path with ServiceSet.
        ASSERT_TRUE(ts::ServiceReset());
        std::string release = ts::ReleaseDir("fetch_manifest");
        ts::WriteFile(release + "\\latest.json", "{\"versionCode\": 131}");
        ASSERT_TRUE(ts::ServiceRelease(release));
        net = InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
        ASSERT_NE(net, nullptr);
        // The '#' fill lets a test tell bytes fetchManifest wrote from bytes it left alone.
        memset(buffer, '#', sizeof buffer);
    }
    void TearDown() override {
        InternetCloseHandle(net);
        // Resetting again keeps one test's ServiceSet or ServicePort setting from reaching the
        // next.
        ts::ServiceReset();
    }
};

TEST_F(FetchManifest, KeepsAtMost4095Bytes) {
    struct {
        size_t size;
        size_t kept;
    } cases[] = {{4095, 4095}, {4096, 4095}, {9000, 4095}, {17, 17}};
    for (auto& c : cases) {
        std::string body(c.size, 'm');
        // A repeating a to z pattern, so a cut taken from the wrong place fails the substring
        // comparison below.
        for (size_t i = 0; i < c.size; i++)
            body[i] = (char)('a' + i % 26);
        ASSERT_TRUE(ts::ServiceSet(kManifestPath, 5050, "body=" + body));
        // Refilled for each case, so a shorter body after a longer one can't pass on bytes the
        // longer one left.
        memset(buffer, '#', sizeof buffer);
        ASSERT_TRUE(fetchManifest(net, kFallbackManifestUrl, buffer)) << c.size;
        EXPECT_EQ(strlen(buffer), c.kept) << c.size;
        EXPECT_EQ(std::string(buffer), body.substr(0, c.kept)) << c.size;
    }
}

TEST_F(FetchManifest, ErrorPageCountsAsABody) {
    // A 404 page still counts as a fetched body; it is parseUpdateJson, not the fetch, that
    // refuses it.
    ASSERT_TRUE(ts::ServiceSet(kManifestPath, 5050, "status=404"));
    ASSERT_TRUE(fetchManifest(net, kFallbackManifestUrl, buffer));
    EXPECT_NE(strstr(buffer, "404"), nullptr) << buffer;
    char version[VERSION_BUF], url[URL_BUF];
    int code = 1;
    EXPECT_FALSE(parseUpdateJson(buffer, version, &code, url));
}

TEST_F(FetchManifest, NoConnectionLeavesTheBufferAsItWas) {
    // With port 5050 closed the fetch finds no listener; every byte must still be '#'.
    ASSERT_TRUE(ts::ServicePort(5050, false));
    EXPECT_FALSE(fetchManifest(net, kFallbackManifestUrl, buffer));
    for (size_t i = 0; i < sizeof buffer; i++)
        ASSERT_EQ(buffer[i], '#') << i;
    // The service is told to "reset" the path on port 5443, which the primary URL reaches; the
    // fetch fails and the buffer's first byte stays '#'.
    ASSERT_TRUE(ts::ServiceSet(kManifestPath, 5443, "reset"));
    EXPECT_FALSE(fetchManifest(net, kPrimaryManifestUrl, buffer));
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(FetchManifest, SecureFirstThenPlainReachesBothServices) {
    // An http:// URL fails with the secure flag under WinINet; the plain
    // retry must reach it.
    ASSERT_TRUE(fetchManifest(net, kFallbackManifestUrl, buffer));
    EXPECT_STREQ(buffer, "{\"versionCode\": 131}");
    memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(fetchManifest(net, kPrimaryManifestUrl, buffer));
    EXPECT_STREQ(buffer, "{\"versionCode\": 131}");
    // Exactly 2 matching requests: one per successful fetch, each carrying the user agent given to
    // InternetOpenA in SetUp.
    int seen = 0;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        if (r.path == kManifestPath && r.userAgent == kUserAgent)
            ++seen;
    EXPECT_EQ(seen, 2);
}

TEST_F(FetchManifest, BytesBeforeABrokenConnectionAreTheManifest) {
    ASSERT_TRUE(
        ts::ServiceSet(kManifestPath, 5050, "drop=10,body={\"versionCode\": 131, \"version\": \"x\"}"));
    ASSERT_TRUE(fetchManifest(net, kFallbackManifestUrl, buffer));
    // The service drops the connection after 10 bytes; the fetch still reports success and keeps
    // exactly those 10 characters.
    EXPECT_STREQ(buffer, "{\"versionC");
}

} // namespace
