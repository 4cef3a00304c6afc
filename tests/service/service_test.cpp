// The update service as the launcher and the updater meet it: through
// WinINet inside Wine. These checks pin down what the other tests rely on
// when they ask the service for an error page, a broken download or a
// refused connection.
#include <winsock2.h>

#include "service.h"
#include "signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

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
    std::string contentRange; // "" without the header
    std::string body;
    DWORD ms = 0; // open and read, wall time
};

// One request the way the programs make it: its own Internet handle, one
// InternetOpenUrlA (with headers, e.g. "Range: bytes=N-\r\n"), 32 KiB reads
// until the end or a failure.
Reply Fetch(const std::string& url, DWORD flags = kPlainFlags, const char* agent = "ovservicetest/1.0",
            const std::string& headers = std::string()) {
    Reply r;
    DWORD t0 = GetTickCount();
    HINTERNET net = InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!net)
        return r;
    HINTERNET u = InternetOpenUrlA(net, url.c_str(), headers.empty() ? nullptr : headers.c_str(),
                                   (DWORD)headers.size(), flags, 0);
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
    char range[128] = {};
    len = sizeof range;
    if (HttpQueryInfoA(u, HTTP_QUERY_CONTENT_RANGE, range, &len, nullptr))
        r.contentRange = range;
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
        dir_ = ts::ReleaseDir("service_test");
        ts::MakeDirs(dir_ + "\\downloads");
        ASSERT_TRUE(ts::WriteFile(dir_ + "\\latest.json", kManifest));
        ASSERT_TRUE(ts::WriteFile(dir_ + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe", InstallerBytes()));
        ASSERT_TRUE(ts::ServiceRelease(dir_));
    }
    void TearDown() override {
        // Also closes what a failed stall case left held open.
        ts::ServiceReset();
    }
    std::string dir_; // the release folder being served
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

// A DER signature is binary: a zero byte and bytes above 0x7F must come
// through unchanged.
std::string SignatureBytes() {
    std::string s("\x30\x45\x02\x21\x00", 5);
    for (int i = 0; i < 66; ++i)
        s += (char)(0x80 + i * 3);
    return s;
}

TEST_F(Service, SignatureMissingIs404AndLeavesManifestAlone) {
    for (int port : {5050, 5443}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(404u, Fetch(Url(port, ts::kSignaturePath)).status);
        Reply m = Fetch(Url(port, ts::kManifestPath));
        EXPECT_EQ(200u, m.status);
        EXPECT_EQ(kManifest, m.body);
    }
}

// The signature beside the manifest, and rules that target one of the two
// paths only.
struct SignatureCase {
    const char* name;
    const char* signatureMode;
    const char* manifestMode;
    DWORD signatureStatus;
    const char* signatureBody; // nullptr: the file latest.json.sig
    DWORD manifestStatus;
};

const SignatureCase kSignatureCases[] = {
    {"served", "normal", "normal", 200, nullptr, 200},
    {"signature_404_only", "status=404", "normal", 404, nullptr, 200},
    {"manifest_500_only", "normal", "status=500", 200, nullptr, 500},
    {"signature_body", "body=forged signature", "normal", 200, "forged signature", 200},
};

TEST_F(Service, SignatureServedBesideManifestOnBothPorts) {
    const std::string sig = SignatureBytes();
    ASSERT_TRUE(ts::WriteFile(dir_ + "\\latest.json.sig", sig));
    for (const SignatureCase& c : kSignatureCases) {
        ASSERT_TRUE(ts::ServiceSet(ts::kSignaturePath, 0, c.signatureMode));
        ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 0, c.manifestMode));
        for (int port : {5050, 5443}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(port));
            Reply s = Fetch(Url(port, ts::kSignaturePath));
            ASSERT_TRUE(s.opened) << s.openError;
            EXPECT_EQ(c.signatureStatus, s.status);
            if (c.signatureStatus == 200) {
                const std::string want = c.signatureBody ? c.signatureBody : sig;
                EXPECT_TRUE(s.body == want) << s.body.size() << " bytes";
                EXPECT_EQ(want.size(), s.length);
            }
            Reply m = Fetch(Url(port, ts::kManifestPath));
            EXPECT_EQ(c.manifestStatus, m.status);
            if (c.manifestStatus == 200) {
                EXPECT_EQ(kManifest, m.body);
            }
        }
    }
}

// The timestamp beside the manifest: written by the control API for the
// served manifest's exact bytes (or for bytes a test names), signed, and
// served with its signature on both ports; nothing without one.
TEST_F(Service, TimestampWrittenForTheServedManifestAndServedOnBothPorts) {
    for (int port : {5050, 5443})
        EXPECT_EQ(404u, Fetch(Url(port, ts::kTimestampPath)).status) << port;
    EXPECT_FALSE(ts::ServiceStamp("nokey", 7, 99));
    const std::string other(64, 'b');
    const struct {
        const char* name;
        std::string named; // "" for the manifest's own bytes
        std::string expectedHash;
    } cases[] = {{"the manifest's bytes", "", ts::Sha256Hex(kManifest)}, {"bytes a test names", other, other}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts::ServiceStamp("timestamp1", 7, 99, c.named));
        const std::string want = "{\n  \"release_sha256\": \"" + c.expectedHash +
                                 "\",\n  \"sequence\": 7,\n  \"expires\": 99\n}\n";
        for (int port : {5050, 5443}) {
            SCOPED_TRACE(port);
            Reply t = Fetch(Url(port, ts::kTimestampPath));
            EXPECT_EQ(200u, t.status);
            EXPECT_EQ(want, t.body);
            Reply sig = Fetch(Url(port, ts::kTimestampSignaturePath));
            EXPECT_EQ(200u, sig.status);
            EXPECT_TRUE(sig.body == ts::ReadFile(dir_ + "\\timestamp.json.sig"));
            EXPECT_FALSE(sig.body.empty());
        }
    }
}

// "Range: bytes=N-" on the installer download, alone and with other modes.
struct RangeCase {
    const char* name;
    int port;
    const char* mode;
    const char* range; // the header's value; nullptr: no Range header
    DWORD status;
    const char* contentRange; // "" when the answer must have none
    long length;              // expected Content-Length, -1 none
    size_t from;              // the body is the installer's bytes [from, from + bytes)
    size_t bytes;             // ignored for 416, whose body is an error page
};

const RangeCase kRangeCases[] = {
    {"http_rest", 5050, "normal", "bytes=150000-", 206, "bytes 150000-199999/200000", 50000, 150000, 50000},
    {"https_rest", 5443, "normal", "bytes=1-", 206, "bytes 1-199999/200000", 199999, 1, 199999},
    {"http_from_zero", 5050, "normal", "bytes=0-", 206, "bytes 0-199999/200000", 200000, 0, 200000},
    {"https_last_byte", 5443, "normal", "bytes=199999-", 206, "bytes 199999-199999/200000", 1, 199999, 1},
    {"http_at_end", 5050, "normal", "bytes=200000-", 416, "bytes */200000", 0, 0, 0},
    {"https_beyond_end", 5443, "normal", "bytes=999999-", 416, "bytes */200000", 0, 0, 0},
    {"http_no_header", 5050, "normal", nullptr, 200, "", 200000, 0, 200000},
    {"http_closed_range_ignored", 5050, "normal", "bytes=0-99", 200, "", 200000, 0, 200000},
    {"http_norange", 5050, "norange", "bytes=150000-", 200, "", 200000, 0, 200000},
    {"https_norange", 5443, "norange", "bytes=150000-", 200, "", 200000, 0, 200000},
    {"http_drop_of_rest", 5050, "drop=1000", "bytes=150000-", 206, "bytes 150000-199999/200000", 50000,
     150000, 1000},
    {"https_drop_half_of_rest", 5443, "drop", "bytes=100000-", 206, "bytes 100000-199999/200000", 100000,
     100000, 50000},
    {"http_nolength_rest", 5050, "nolength", "bytes=150000-", 206, "bytes 150000-199999/200000", -1, 150000,
     50000},
    {"https_length_smaller", 5443, "length=10", "bytes=150000-", 206, "bytes 150000-199999/200000", 10,
     150000, 10},
    {"http_slow_rest", 5050, "slow=5,chunk=20000", "bytes=100000-", 206, "bytes 100000-199999/200000", 100000,
     100000, 100000},
};

TEST_F(Service, RangeAnsweredWith206Or416UnlessIgnored) {
    const std::string full = InstallerBytes();
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, c.port, c.mode));
        std::string headers = c.range ? std::string("Range: ") + c.range + "\r\n" : std::string();
        Reply r = Fetch(Url(c.port, kInstallerPath), kPlainFlags, "ovservicetest/1.0", headers);
        printf("%-26s status %lu, Content-Range \"%s\", length %s%lu, read %zu bytes\n", c.name, r.status,
               r.contentRange.c_str(), r.hasLength ? "" : "none/", r.length, r.body.size());
        ASSERT_TRUE(r.opened) << r.openError;
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.contentRange, r.contentRange);
        if (c.status == 416) {
            EXPECT_NE(std::string::npos, r.body.find("416")) << r.body;
        } else {
            EXPECT_EQ(c.length >= 0, r.hasLength);
            if (c.length >= 0) {
                EXPECT_EQ((DWORD)c.length, r.length);
            }
            EXPECT_EQ(c.bytes, r.body.size());
            EXPECT_TRUE(r.body == full.substr(c.from, c.bytes)) << "not the bytes from " << c.from;
        }
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, c.port, "normal"));
    }
}

TEST_F(Service, RecordsRangeHeaderAsFifthColumn) {
    Fetch(Url(5050, kInstallerPath));
    Fetch(Url(5443, "/downloads/OrvantaPro-Setup-v1.3.1.exe?try=2"), kPlainFlags, "Orvanta-Updater/1.2",
          "Range: bytes=150000-\r\n");
    Fetch(Url(5443, ts::kManifestPath));
    std::vector<ts::ServiceRequest> v = ts::ServiceRequests();
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ("", v[0].range);
    // The four columns before it read as they always did.
    EXPECT_EQ(5443, v[1].port);
    EXPECT_EQ("/downloads/OrvantaPro-Setup-v1.3.1.exe?try=2", v[1].path);
    EXPECT_EQ("Orvanta-Updater/1.2", v[1].userAgent);
    EXPECT_EQ("GET", v[1].method);
    EXPECT_EQ("bytes=150000-", v[1].range);
    EXPECT_EQ("", v[2].range);

    EXPECT_EQ((std::vector<std::string>{"", "bytes=150000-"}), ts::ServiceRanges(kInstallerPath))
        << "the query is left aside";
    EXPECT_EQ(std::vector<std::string>{""}, ts::ServiceRanges(ts::kManifestPath));
    EXPECT_TRUE(ts::ServiceRanges(ts::kSignaturePath).empty());

    std::string text;
    ASSERT_TRUE(ts::ServiceControl("requests", &text));
    for (const std::string& line : ts::Lines(text))
        EXPECT_EQ(4, std::count(line.begin(), line.end(), '\t')) << line;
}

// A GET on a socket of its own, for the stalled answers: WinINet under Wine
// never times out a body that stops (its time-outs are ignored), a socket's
// SO_RCVTIMEO is honoured.
SOCKET RawGet(const char* path, const std::string& headers) {
    static bool started = false;
    if (!started) {
        WSADATA wsa;
        started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5050);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:5050\r\n" + headers + "\r\n";
    if (connect(s, (sockaddr*)&a, sizeof a) != 0 ||
        send(s, req.data(), (int)req.size(), 0) != (int)req.size()) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

enum ReadEnd { kEnough, kClosed, kTimedOut, kFailed };

// Receives into got until enough(got) holds, the peer closes, or no byte
// comes for timeoutMs.
ReadEnd Receive(SOCKET s, std::string* got, DWORD timeoutMs,
                const std::function<bool(const std::string&)>& enough) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeoutMs, sizeof timeoutMs);
    char buf[16384];
    while (!enough(*got)) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n == 0)
            return kClosed;
        if (n < 0)
            return WSAGetLastError() == WSAETIMEDOUT ? kTimedOut : kFailed;
        got->append(buf, n);
    }
    return kEnough;
}

// Headers, then bodyBytes of body: what a stalled answer sends before it
// falls silent. head receives the headers, body what followed them.
ReadEnd ReceiveAnswer(SOCKET s, size_t bodyBytes, std::string* head, std::string* body) {
    std::string got;
    ReadEnd end = Receive(s, &got, 10000, [bodyBytes](const std::string& g) {
        size_t e = g.find("\r\n\r\n");
        return e != std::string::npos && g.size() - (e + 4) >= bodyBytes;
    });
    size_t e = got.find("\r\n\r\n");
    *head = got.substr(0, e == std::string::npos ? got.size() : e + 2);
    *body = e == std::string::npos ? std::string() : got.substr(e + 4);
    return end;
}

// What no byte for this long shows: the answer has stopped with the
// connection open. Not a speed bound; the service sends what comes before
// at once.
const DWORD kSilenceMs = 1500;

ReadEnd ReceiveSilence(SOCKET s, std::string* extra) {
    return Receive(s, extra, kSilenceMs, [](const std::string&) { return false; });
}

struct StallCase {
    const char* name;
    const char* mode;
    const char* range; // nullptr: no Range header
    const char* statusLine;
    const char* lengthHeader;
    size_t from; // the body sent is the installer's bytes [from, from + bytes)
    size_t bytes;
};

const StallCase kStallCases[] = {
    {"stall_half", "stall", nullptr, "HTTP/1.1 200 ", "Content-Length: 200000\r\n", 0, 100000},
    {"stall_n", "stall=5000", nullptr, "HTTP/1.1 200 ", "Content-Length: 200000\r\n", 0, 5000},
    {"stall_headers_only", "stall=0", nullptr, "HTTP/1.1 200 ", "Content-Length: 200000\r\n", 0, 0},
    {"stall_in_range", "stall=1000", "bytes=150000-", "HTTP/1.1 206 ", "Content-Length: 50000\r\n", 150000,
     1000},
    {"stall_after_slow_chunks", "slow=5,chunk=2000,stall=10000", nullptr, "HTTP/1.1 200 ",
     "Content-Length: 200000\r\n", 0, 10000},
};

TEST_F(Service, StallSendsHeadersAndFirstBytesThenSilence) {
    const std::string full = InstallerBytes();
    for (const StallCase& c : kStallCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 5050, c.mode));
        SOCKET s =
            RawGet(kInstallerPath, c.range ? std::string("Range: ") + c.range + "\r\n" : std::string());
        ASSERT_NE(INVALID_SOCKET, s);
        std::string head, body, extra;
        EXPECT_EQ(kEnough, ReceiveAnswer(s, c.bytes, &head, &body));
        EXPECT_EQ(0u, head.find(c.statusLine)) << head;
        EXPECT_NE(std::string::npos, head.find(c.lengthHeader)) << head;
        EXPECT_TRUE(body == full.substr(c.from, c.bytes)) << body.size() << " bytes";
        EXPECT_EQ(kTimedOut, ReceiveSilence(s, &extra)) << "the connection must stay open";
        EXPECT_EQ(0u, extra.size()) << "nothing after the first bytes";
        closesocket(s);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 5050, "normal"));
    }
}

TEST_F(Service, StalledAnswerBlocksNoOtherRequestAndEndsOnReset) {
    ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 0, "stall=5000"));
    SOCKET first = RawGet(kInstallerPath, std::string());
    SOCKET second = RawGet(kInstallerPath, std::string());
    ASSERT_NE(INVALID_SOCKET, first);
    ASSERT_NE(INVALID_SOCKET, second);
    std::string head, body, extra;
    ASSERT_EQ(kEnough, ReceiveAnswer(first, 5000, &head, &body));
    ASSERT_EQ(kEnough, ReceiveAnswer(second, 5000, &head, &body));

    // Both held: other paths, the other port and the control API answer.
    Reply m = Fetch(Url(5050, ts::kManifestPath));
    EXPECT_EQ(200u, m.status);
    EXPECT_EQ(kManifest, m.body);
    EXPECT_EQ(200u, Fetch(Url(5443, ts::kManifestPath)).status);
    EXPECT_EQ(4u, ts::ServiceRequests().size());

    // A client that gives up frees its side; the other stays held.
    closesocket(second);
    EXPECT_EQ(kTimedOut, ReceiveSilence(first, &extra));

    // A reset closes the held connection: the client sees the end, with
    // nothing more sent.
    ASSERT_TRUE(ts::ServiceReset());
    EXPECT_EQ(kClosed, Receive(first, &extra, 10000, [](const std::string&) { return false; }));
    EXPECT_EQ(0u, extra.size());
    closesocket(first);
}

struct HeldFetch {
    std::string url;
    Reply reply;
};

DWORD WINAPI HeldFetchThread(LPVOID p) {
    HeldFetch* h = (HeldFetch*)p;
    h->reply = Fetch(h->url);
    return 0;
}

TEST_F(Service, StalledHttpsBodyHoldsWinInetUntilTheServiceCloses) {
    // Over TLS too: WinINet's blocking read sits on the stalled body (it
    // honours no time-out under Wine) and returns once the service closes
    // the connection, here through a reset.
    const size_t kSent = 65536; // whole 32 KiB reads
    ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 5443, "stall=65536"));
    HeldFetch h;
    h.url = Url(5443, kInstallerPath);
    HANDLE t = CreateThread(nullptr, 0, HeldFetchThread, &h, 0, nullptr);
    ASSERT_TRUE(t != nullptr);
    EXPECT_TRUE(ts::WaitUntil([] { return !ts::ServiceRequests().empty(); }, 10000));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(t, kSilenceMs)) << "the read must still wait";
    ASSERT_TRUE(ts::ServiceReset());
    DWORD ended = WaitForSingleObject(t, 20000);
    CloseHandle(t);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, ended) << "the reset did not end the held read";
    EXPECT_EQ(200u, h.reply.status);
    EXPECT_EQ((DWORD)kInstallerSize, h.reply.length);
    EXPECT_EQ(kSent, h.reply.body.size());
    EXPECT_TRUE(h.reply.body == InstallerBytes().substr(0, kSent));
}

struct HoldCase {
    const char* name;
    const char* mode;
    const char* range; // nullptr: no Range header
    size_t from;       // the answer's body is the installer's bytes from here to its end
    size_t before;     // bytes of that body sent before the hold
};

const HoldCase kHoldCases[] = {
    {"hold_n", "hold=70000", nullptr, 0, 70000},
    {"hold_inside_a_paced_chunk", "slow=5,chunk=3000,hold=10000", nullptr, 0, 10000},
    {"hold_before_any_byte", "hold=0", nullptr, 0, 0},
    {"hold_in_range", "hold=1000", "bytes=150000-", 150000, 1000},
};

TEST_F(Service, HoldSendsFirstBytesThenNothingUntilGoThenTheRest) {
    const std::string full = InstallerBytes();
    for (const HoldCase& c : kHoldCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 5050, c.mode));
        SOCKET s =
            RawGet(kInstallerPath, c.range ? std::string("Range: ") + c.range + "\r\n" : std::string());
        ASSERT_NE(INVALID_SOCKET, s);
        std::string head, body, extra;
        EXPECT_EQ(kEnough, ReceiveAnswer(s, c.before, &head, &body));
        const std::string length = "Content-Length: " + std::to_string(kInstallerSize - c.from) + "\r\n";
        EXPECT_NE(std::string::npos, head.find(length)) << "the real length, not the bytes before the hold";
        EXPECT_TRUE(body == full.substr(c.from, c.before)) << body.size() << " bytes";
        EXPECT_TRUE(ts::WaitUntil([] { return ts::ServiceHeld() == 1; }, 5000)) << ts::ServiceHeld();
        EXPECT_EQ(kTimedOut, ReceiveSilence(s, &extra)) << "the connection must stay open";
        EXPECT_EQ(0u, extra.size()) << "nothing before the go";

        ASSERT_TRUE(ts::ServiceGo());
        EXPECT_EQ(kClosed, Receive(s, &body, 10000, [](const std::string&) { return false; }));
        EXPECT_TRUE(body == full.substr(c.from)) << body.size() << " bytes in all";
        EXPECT_EQ(0, ts::ServiceHeld());
        closesocket(s);
    }
}

TEST_F(Service, GoLetsOnlyHeldAnswersGoOnAndResetLetsThemGoOnToo) {
    // Through WinINet over TLS, as the updater downloads: the held read
    // waits, and the go completes it with every byte.
    ASSERT_TRUE(ts::ServiceSet(kInstallerPath, 0, "hold=100000"));
    HeldFetch h;
    h.url = Url(5443, kInstallerPath);
    HANDLE t = CreateThread(nullptr, 0, HeldFetchThread, &h, 0, nullptr);
    ASSERT_TRUE(t != nullptr);
    EXPECT_TRUE(ts::WaitUntil([] { return ts::ServiceHeld() == 1; }, 10000));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(t, kSilenceMs)) << "the read must still wait";
    ASSERT_TRUE(ts::ServiceGo());
    DWORD ended = WaitForSingleObject(t, 20000);
    CloseHandle(t);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, ended) << "the go did not let the held answer go on";
    EXPECT_EQ(200u, h.reply.status);
    EXPECT_FALSE(h.reply.readFailed);
    EXPECT_TRUE(h.reply.body == InstallerBytes()) << h.reply.body.size() << " bytes";

    // The rule stands: a later request is held again, and a reset lets it go on.
    SOCKET s = RawGet(kInstallerPath, std::string());
    ASSERT_NE(INVALID_SOCKET, s);
    std::string head, body;
    EXPECT_EQ(kEnough, ReceiveAnswer(s, 100000, &head, &body));
    EXPECT_TRUE(ts::WaitUntil([] { return ts::ServiceHeld() == 1; }, 5000)) << ts::ServiceHeld();
    ASSERT_TRUE(ts::ServiceReset());
    EXPECT_EQ(kClosed, Receive(s, &body, 10000, [](const std::string&) { return false; }));
    EXPECT_TRUE(body == InstallerBytes()) << body.size() << " bytes in all";
    EXPECT_EQ(0, ts::ServiceHeld());
    closesocket(s);
}

TEST(ServicePaths, UnixPathOfZDrive) {
    EXPECT_EQ("/work/b/testdata/releases/a", ts::UnixPath("Z:\\work\\b\\testdata\\releases\\a"));
    EXPECT_EQ("/", ts::UnixPath("Z:\\"));
    EXPECT_EQ("", ts::UnixPath("C:\\users"));
    EXPECT_EQ(ORVANTA_TEST_DIR, ts::UnixPath(ts::WinPath(ORVANTA_TEST_DIR)));
}

TEST(ServicePaths, RangeStartOfHeader) {
    const struct {
        const char* header;
        long long start;
    } cases[] = {
        {"bytes=0-", 0},  {"bytes=150000-", 150000}, {"bytes=5000000000-", 5000000000LL},
        {"", -1},         {"bytes=0-99", -1},        {"bytes=-500", -1},
        {"bytes=12", -1}, {"items=5-", -1},          {"bytes=1-,5-", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.start, ts::RangeStart(c.header)) << "\"" << c.header << "\"";
}

} // namespace
