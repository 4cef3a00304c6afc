// Helpers for tests that talk to the local update service (fixture
// "update_service", tests/service/update_service.py): release folders on the
// Z: drive, and the service's control API on 127.0.0.1:5051.
#pragma once

#include "testsupport.h"

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace ts {

const char* const kServiceHttp = "http://127.0.0.1:5050";
const char* const kServiceHttps = "https://127.0.0.1:5443";
const char* const kServiceControl = "http://127.0.0.1:5051/_control/";
const char* const kManifestPath = "/api/v1/updates/latest";
// The manifest's signature, served beside it (latest.json.sig of the release).
const char* const kSignaturePath = "/api/v1/updates/latest.sig";
// The timestamp that vouches for the manifest's bytes, and its signature
// (timestamp.json and timestamp.json.sig of the release).
const char* const kTimestampPath = "/api/v1/updates/timestamp";
const char* const kTimestampSignaturePath = "/api/v1/updates/timestamp.sig";

// "Z:\x\y" -> "/x/y". Only the Z: drive maps the Unix tree one to one;
// any other path gives "".
inline std::string UnixPath(const std::string& winPath) {
    if (winPath.size() < 2 || (winPath[0] != 'Z' && winPath[0] != 'z') || winPath[1] != ':')
        return std::string();
    std::string s = winPath.substr(2);
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s.empty() ? "/" : s;
}

// One control call; true when the service answered 200.
inline bool ServiceControl(const std::string& what, std::string* reply = nullptr) {
    DWORD status = 0;
    std::string body;
    bool ok = HttpGet(kServiceControl + what, &body, &status) && status == 200;
    if (reply)
        *reply = body;
    return ok;
}

// Normal answers on every path and port, the start-up release folder (none),
// every port open, no recorded requests.
inline bool ServiceReset() {
    return ServiceControl("reset");
}

// Serve the release folder winDir (a Z: path, as ReleaseDir gives).
inline bool ServiceRelease(const std::string& winDir) {
    return ServiceControl("release?dir=" + PercentEncode(UnixPath(winDir)));
}

// Sets how path ("*" for every path) is answered on port (5050, 5443, or 0
// for both). mode: "normal", "status=404", "nolength", "delay=MS", "slow=MS",
// "chunk=N", "drop", "drop=N", "stall", "stall=N", "hold=N", "norange", "reset",
// "length=N", "body=TEXT", or several joined by commas with body= last (see
// update_service.py). A "Range: bytes=N-" request is answered 206 with the
// rest of the body unless the mode has "norange"; the other modes act on
// that rest.
inline bool ServiceSet(const std::string& path, int port, const std::string& mode) {
    std::string q = "set?path=" + PercentEncode(path) + "&mode=" + PercentEncode(mode);
    if (port)
        q += "&port=" + std::to_string(port);
    return ServiceControl(q);
}

// How many answers "hold=N" holds right now, each after its first N bytes;
// -1 when the service does not answer.
inline int ServiceHeld() {
    std::string text;
    if (!ServiceControl("held", &text) || text.empty() || !isdigit((unsigned char)text[0]))
        return -1;
    return atoi(text.c_str());
}

// Lets every answer held by "hold=N" go on with the rest of its body. A
// request that comes later is held again while the rule stands.
inline bool ServiceGo() {
    return ServiceControl("go");
}

// Closes or reopens a listening port: a closed port refuses connections,
// as an unreachable service does. ServiceReset reopens every port.
inline bool ServicePort(int port, bool open) {
    return ServiceControl("port?port=" + std::to_string(port) + "&state=" + (open ? "open" : "closed"));
}

struct ServiceRequest {
    int port = 0;
    std::string path; // with the query, as requested
    std::string userAgent;
    std::string method;
    std::string range; // the Range header as sent, "" without one
};

// The requests the service received since the last reset, oldest first.
inline std::vector<ServiceRequest> ServiceRequests() {
    std::vector<ServiceRequest> v;
    std::string text;
    if (!ServiceControl("requests", &text))
        return v;
    for (const std::string& line : Lines(text)) {
        std::vector<std::string> f;
        size_t start = 0, tab;
        while ((tab = line.find('\t', start)) != std::string::npos) {
            f.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        f.push_back(line.substr(start));
        if (f.size() < 4)
            continue;
        ServiceRequest r;
        r.port = atoi(f[0].c_str());
        r.path = f[1];
        r.userAgent = f[2];
        r.method = f[3];
        if (f.size() > 4)
            r.range = f[4];
        v.push_back(r);
    }
    return v;
}

// The Range header of each request for path (its query left aside), oldest
// first, "" for a request without one: {"", "bytes=120000-"} is a full
// download followed by a resumed one.
inline std::vector<std::string> ServiceRanges(const std::string& path) {
    std::vector<std::string> v;
    for (const ServiceRequest& r : ServiceRequests())
        if (r.path.substr(0, r.path.find('?')) == path)
            v.push_back(r.range);
    return v;
}

// N of "bytes=N-", or -1 for anything else (no header, another form).
inline long long RangeStart(const std::string& range) {
    const char* p = range.c_str();
    if (strncmp(p, "bytes=", 6) != 0)
        return -1;
    p += 6;
    if (*p < '0' || *p > '9')
        return -1;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        n = n * 10 + (*p - '0');
    return (p[0] == '-' && p[1] == 0) ? n : -1;
}

// A fresh, empty folder Z:<test dir>\releases\<name> for one test's release
// (latest.json, downloads\...).
inline std::string ReleaseDir(const std::string& name) {
    return FreshDir(WinPath(ORVANTA_TEST_DIR) + "\\releases\\" + name);
}

} // namespace ts
