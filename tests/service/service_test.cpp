// The update service as the launcher and the updater meet it: through
// WinINet inside Wine. These checks pin down what the other tests rely on
// when they ask the service for an error page, a broken download or a
// refused connection.
#include "service.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const DWORD kPlainFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
const DWORD kSecureFlags = kPlainFlags | INTERNET_FLAG_SECURE;
const char* const kInstallerPath = "/downloads/OrvantaPro-Setup-v1.3.1.exe";
const size_t kInstallerSize = 200000; // several 32 KiB reads

const std::string kManifest = "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": "
                              "\"https://127.0.0.1:5443/downloads/OrvantaPro-Setup-v1.3.1.exe\"}\n";

std::string InstallerBytes() {
    std::string s(kInstallerSize, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

struct Reply {
    bool opened = false;
    DWORD openError = 0;
    DWORD status = 0;
    bool hasLength = false;
    DWORD length = 0;
    bool readFailed = false;
    std::string body;
    DWORD ms = 0; // open and read, wall time
};

// One request the way the programs make it: its own Internet handle, one
// InternetOpenUrlA, 32 KiB reads until the end or a failure.
Reply Fetch(const std::string& url, DWORD flags = kPlainFlags, const char* agent = "ovservicetest/1.0") {
    Reply r;
    DWORD t0 = GetTickCount();
    HINTERNET net = InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!net)
        return r;
    HINTERNET u = InternetOpenUrlA(net, url.c_str(), nullptr, 0, flags, 0);
    if (!u) {
        r.openError = GetLastError();
        InternetCloseHandle(net);
        r.ms = GetTickCount() - t0;
        return r;
    }
    r.opened = true;
    DWORD len = sizeof(DWORD);
    HttpQueryInfoA(u, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &r.status, &len, nullptr);
    len = sizeof(DWORD);
    r.hasLength =
        HttpQueryInfoA(u, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &r.length, &len, nullptr);
    static char buf[32768];
    for (;;) {
        DWORD n = 0;
        if (!InternetReadFile(u, buf, sizeof buf, &n)) {
            r.readFailed = true;
            break;
        }
        if (n == 0)
            break;
        r.body.append(buf, n);
    }
    InternetCloseHandle(u);
    InternetCloseHandle(net);
    r.ms = GetTickCount() - t0;
    return r;
}

std::string Url(int port, const char* path) {
    return std::string(port == 5443 ? ts::kServiceHttps : ts::kServiceHttp) + path;
}

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ts::ServiceReset()) << "no update service on 5051 (fixture update_service)";
        std::string dir = ts::ReleaseDir("service_test");
        ts::MakeDirs(dir + "\\downloads");
        ASSERT_TRUE(ts::WriteFile(dir + "\\latest.json", kManifest));
        ASSERT_TRUE(ts::WriteFile(dir + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe", InstallerBytes()));
        ASSERT_TRUE(ts::ServiceRelease(dir));
    }
    void TearDown() override {
        ts::ServiceReset();
    }
};

TEST_F(Service, HttpsWithTestCaAnswersManifest) {
    Reply r = Fetch(Url(5443, ts::kManifestPath), kSecureFlags);
    ASSERT_TRUE(r.opened) << "error " << r.openError << ": is the test CA in the prefix's Root store?";
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ(kManifest, r.body);

    // What a request costs, for the time budgets of the other tests: one TLS
    // handshake per request, since the service closes every connection.
    DWORD https = 0, plain = 0;
    const int n = 5;
    for (int i = 0; i < n; ++i) {
        https += Fetch(Url(5443, ts::kManifestPath), kSecureFlags).ms;
        plain += Fetch(Url(5050, ts::kManifestPath)).ms;
    }
    printf("first HTTPS request %lu ms; then HTTPS %lu ms, HTTP %lu ms (mean of %d)\n", r.ms, https / n,
           plain / n, n);
}

TEST_F(Service, SecureFlagFailsOnPlainPortAndPlainRetryWorks) {
    // Under Wine the secure flag on an http:// URL fails instead of falling
    // back to plain HTTP; the updater's retry without it is what reaches 5050.
    Reply secure = Fetch(Url(5050, ts::kManifestPath), kSecureFlags);
    EXPECT_FALSE(secure.opened && secure.body == kManifest);
    printf("secure flag on http://: opened %d, error %lu\n", secure.opened, secure.openError);
    Reply plain = Fetch(Url(5050, ts::kManifestPath));
    ASSERT_TRUE(plain.opened) << plain.openError;
    EXPECT_EQ(200u, plain.status);
    EXPECT_EQ(kManifest, plain.body);
}

// What a behaviour looks like to WinINet on the installer download.
enum Body { kFull, kShorter, kErrorPage, kNone };
struct Case {
    const char* name;
    int port;
    const char* mode;
    bool opens;
    DWORD status;
    long length; // expected Content-Length: -1 none, 0 the real size, else this value
    Body body;
};

const Case kCases[] = {
    {"http_normal", 5050, "normal", true, 200, 0, kFull},
    {"https_normal", 5443, "normal", true, 200, 0, kFull},
    {"http_drop", 5050, "drop", true, 200, 0, kShorter},
    {"https_drop", 5443, "drop", true, 200, 0, kShorter},
    {"http_nolength", 5050, "nolength", true, 200, -1, kFull},
    {"https_nolength", 5443, "nolength", true, 200, -1, kFull},
    {"http_reset", 5050, "reset", false, 0, -1, kNone},
    {"https_reset", 5443, "reset", false, 0, -1, kNone},
    {"http_status404", 5050, "status=404", true, 404, 0, kErrorPage},
    {"https_status500", 5443, "status=500", true, 500, 0, kErrorPage},
    {"http_length_larger", 5050, "length=400000", true, 200, 400000, kFull},
    {"https_length_larger", 5443, "length=400000", true, 200, 400000, kFull},
    {"http_slow_chunks", 5050, "slow=5,chunk=50000", true, 200, 0, kFull},
    {"https_delay_headers", 5443, "delay=200", true, 200, 0, kFull},
};

void CheckCase(const Case& c) {
    Reply r = Fetch(Url(c.port, kInstallerPath));
    printf("%-20s opened %d (error %lu), status %lu, length %s%lu, read %zu bytes%s\n", c.name, r.opened,
           r.openError, r.status, r.hasLength ? "" : "none/", r.length, r.body.size(),
           r.readFailed ? ", then a read failed" : "");
    ASSERT_EQ(c.opens, r.opened) << "open error " << r.openError << ", status " << r.status;
    if (!c.opens)
        return;
    EXPECT_EQ(c.status, r.status);
    if (c.length < 0) {
        EXPECT_FALSE(r.hasLength) << r.length;
    } else {
        EXPECT_TRUE(r.hasLength);
        EXPECT_EQ(c.length ? (DWORD)c.length : (DWORD)(c.body == kErrorPage ? r.body.size() : kInstallerSize),
                  r.length);
    }
    std::string full = InstallerBytes();
    switch (c.body) {
    case kFull:
        EXPECT_EQ(full.size(), r.body.size());
        EXPECT_TRUE(r.body == full);
        break;
    case kShorter:
        EXPECT_LT(r.body.size(), full.size());
        EXPECT_TRUE(full.compare(0, r.body.size(), r.body) == 0);
        break;
    case kErrorPage:
        EXPECT_NE(std::string::npos, r.body.find(std::to_string(c.status))) << r.body;
        break;
    case kNone:
        break;
    }
}

TEST_F(Service, BehavioursSeenThroughWinInet) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, c.port, c.mode));
        CheckCase(c);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, c.port, "normal"));
    }
}

TEST_F(Service, SmallerContentLengthIsWhatWinInetDelivers) {
    // WinINet stops at the declared length: a client never sees the bytes
    // beyond it, so "length=N" smaller than the body acts as a short body
    // that the server closes cleanly.
    ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 5050, "length=70000"));
    Reply r = Fetch(Url(5050, kInstallerPath));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(70000u, r.length);
    EXPECT_EQ(70000u, r.body.size());
}

TEST_F(Service, RulesApplyOnlyToTheirPortAndPath) {
    ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 5443, "status=500"));
    EXPECT_EQ(500u, Fetch(Url(5443, ts::kManifestPath)).status);
    EXPECT_EQ(200u, Fetch(Url(5050, ts::kManifestPath)).status);
    EXPECT_EQ(200u, Fetch(Url(5443, kInstallerPath)).status);

    // A rule for one path beats a rule for every path.
    ASSERT_TRUE(ts::ServiceSet("*", 0, "status=404"));
    ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 0, "normal"));
    EXPECT_EQ(200u, Fetch(Url(5050, ts::kManifestPath)).status);
    EXPECT_EQ(404u, Fetch(Url(5050, kInstallerPath)).status);

    ASSERT_TRUE(ts::ServiceReset());
    ASSERT_TRUE(ts::ServiceRelease(ts::ReleaseDir("service_test_empty")));
    EXPECT_EQ(404u, Fetch(Url(5050, ts::kManifestPath)).status);
    EXPECT_FALSE(ts::ServiceSet("*", 0, "bogus")) << "an unknown mode must be refused";
}

TEST_F(Service, BodyOverrideLongerThanManifestBuffer) {
    // A manifest beyond 4095 bytes, for the updater's read limit.
    std::string manifest = "{\"versionCode\": 131, \"pad\": \"" + std::string(5000, 'x') + "\"}";
    ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 0, "body=" + manifest));
    Reply r = Fetch(Url(5443, ts::kManifestPath), kSecureFlags);
    ASSERT_TRUE(r.opened) << r.openError;
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ(manifest, r.body);
}

TEST_F(Service, RecordsRequestsWithUserAgent) {
    Fetch(Url(5443, ts::kManifestPath), kSecureFlags, "OVPreFlight/1.0");
    Fetch(Url(5050, "/downloads/x.exe?a=1"), kPlainFlags, "Orvanta-Updater/1.2");
    std::vector<ts::ServiceRequest> v = ts::ServiceRequests();
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(5443, v[0].port);
    EXPECT_EQ(ts::kManifestPath, v[0].path);
    EXPECT_EQ("OVPreFlight/1.0", v[0].userAgent);
    EXPECT_EQ("GET", v[0].method);
    EXPECT_EQ(5050, v[1].port);
    EXPECT_EQ("/downloads/x.exe?a=1", v[1].path);
    EXPECT_EQ("Orvanta-Updater/1.2", v[1].userAgent);
    ASSERT_TRUE(ts::ServiceReset());
    EXPECT_TRUE(ts::ServiceRequests().empty());
}

TEST_F(Service, ClosedPortRefusesUntilReopened) {
    ASSERT_TRUE(ts::ServicePort(5443, false));
    Reply r = Fetch(Url(5443, ts::kManifestPath), kSecureFlags);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ((DWORD)ERROR_INTERNET_CANNOT_CONNECT, r.openError);
    EXPECT_EQ(200u, Fetch(Url(5050, ts::kManifestPath)).status) << "the other port stays open";
    ASSERT_TRUE(ts::ServiceReset());
    Reply again = Fetch(Url(5443, ts::kManifestPath), kSecureFlags);
    EXPECT_TRUE(again.opened) << "reset reopens it";
    EXPECT_EQ(404u, again.status) << "and forgets the release folder";
}

TEST(ServicePaths, UnixPathOfZDrive) {
    EXPECT_EQ("/work/b/testdata/releases/a", ts::UnixPath("Z:\\work\\b\\testdata\\releases\\a"));
    EXPECT_EQ("/", ts::UnixPath("Z:\\"));
    EXPECT_EQ("", ts::UnixPath("C:\\users"));
    EXPECT_EQ(ORVANTA_TEST_DIR, ts::UnixPath(ts::WinPath(ORVANTA_TEST_DIR)));
}

} // namespace
