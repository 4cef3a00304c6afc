// In-process tests of the updater's pieces: manifest parsing and
// freshness, the download URL rule, what a download answer is taken for, the
// install directory from the command line, the progress window's controls,
// and process termination.
#include "crypto.h"
#include "download.h"
#include "entry.h"
#include "held.h"
#include "install.h"
#include "manifest.h"
#include "sysapi.h"
#include "text.h"
#include "window.h"
#include "worker.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include "testsupport.h"

#include <functional>
#include <set>

namespace {

// The updater loads WinINet, CNG and CryptoAPI itself, from the system
// folder; so do these tests, before any case runs.
const bool kApiLoaded = LoadSystemApi();

// For every resolved API entry, the DLL must be loaded from a path starting with the system
// folder, and the pointer stored in the entry's slot must equal GetProcAddress on that same
// module.
TEST(SystemApi, EveryFunctionComesFromTheSystemFolder) {
    ASSERT_TRUE(kApiLoaded);
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    std::vector<ApiEntry> entries(kApiEntries, kApiEntries + kApiEntryCount);
    ApiEntry inet[kWinInetFunctions];
    // WinINet's entries are built from g_api.inet apart from the fixed table, then checked the
    // same way.
    WinInetEntries(&g_api.inet, inet);
    entries.insert(entries.end(), inet, inet + kWinInetFunctions);
    for (const ApiEntry& e : entries) {
        HMODULE module = GetModuleHandleA(e.dll);
        ASSERT_NE(module, nullptr) << e.dll;
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        // A case-insensitive prefix match against the system folder's path, so a file in one of
        // its subfolders also passes.
        EXPECT_EQ(_strnicmp(path, system, strlen(system)), 0) << e.dll << " from " << path;
        void* slot = nullptr;
        // The slot holds a function pointer of its own type; its bytes are copied into a void* to
        // compare it with GetProcAddress.
        memcpy(&slot, e.slot, sizeof(slot));
        EXPECT_EQ(slot, (void*)GetProcAddress(module, e.name)) << e.name;
    }
}

// ---------------------------------------------------------------------------
// parseUpdateJson
// ---------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* json;
    int code;
    const char* version;
    const char* url;
    // Expected return value of parseUpdateJson; in the table below it is true exactly where
    // versionCode reads as a positive number, whatever version and url hold.
    bool result;
};

const std::string kLongVersion(40, '9');
// 40 and 610 characters, longer than OverlongValuesAreCut expects to keep (31 and 511).
const std::string kLongUrl = "https://x/" + std::string(600, 'u');

// When a key is missing, these expectations give version "1.3.0", url "" and code 0. Read
// together, the rows show a value taken from after the key's colon: blanks and quotes are passed
// over, and copying stops at the next quote. So an empty string yields what follows it (", " and
// "}"), a bare number such as 131 is copied as text, and a newline is kept ("\n"). A blank before
// the colon hides the key, and the first occurrence wins, even when it is nested.
const ParseCase kParseCases[] = {
    {"all keys", "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": \"https://h/s.exe\"}", 131,
     "1.3.1", "https://h/s.exe", true},
    {"keys in any order, tabs", "{\"downloadUrl\":\t\"https://h/a\",\"version\":\"2.0\",\"versionCode\":\t7}",
     7, "2.0", "https://h/a", true},
    {"quoted versionCode", "{\"versionCode\": \"131\", \"version\": \"1.3.1\"}", 0, "1.3.1", "", false},
    {"blank before the colon",
     "{\"versionCode\" : 131, \"version\" : \"1.3.1\", \"downloadUrl\" : \"https://h\"}", 0, "1.3.0", "",
     false},
    {"values on the next line", "{\"versionCode\":\n 131,\n\"version\":\n\"1.3.1\"}", 131, "\n", "", true},
    {"empty string value", "{\"versionCode\": 5, \"version\": \"\", \"downloadUrl\": \"\"}", 5, ", ", "}",
     true},
    {"number value for version", "{\"version\": 131, \"versionCode\": 4}", 4, "131, ", "", true},
    {"fraction", "{\"versionCode\": 131.5}", 131, "1.3.0", "", true},
    {"negative", "{\"versionCode\": -3, \"version\": \"9\"}", -3, "9", "", false},
    {"first occurrence wins",
     "{\"meta\": {\"version\": \"0.1\"}, \"version\": \"1.3.1\", \"versionCode\": 2}", 2, "0.1", "", true},
    {"all keys absent", "{\"name\": \"x\"}", 0, "1.3.0", "", false},
    {"escaped slashes copied", "{\"versionCode\": 1, \"downloadUrl\": \"https:\\/\\/h\"}", 1, "1.3.0",
     "https:\\/\\/h", true},
};

TEST(ParseUpdateJson, Cases) {
    for (const ParseCase& c : kParseCases) {
        char version[VERSION_BUF];
        char url[URL_BUF];
        // The 12345 and 'z' starting values show an output left unwritten: every row expects all
        // three outputs written, defaults included.
        int code = 12345;
        memset(version, 'z', sizeof version);
        memset(url, 'z', sizeof url);
        bool ok = parseUpdateJson(c.json, version, &code, url);
        EXPECT_EQ(ok, c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_STREQ(version, c.version) << c.name;
        EXPECT_STREQ(url, c.url) << c.name;
    }
}

TEST(ParseUpdateJson, OverlongValuesAreCut) {
    std::string json =
        "{\"versionCode\": 9, \"version\": \"" + kLongVersion + "\", \"downloadUrl\": \"" + kLongUrl + "\"}";
    char version[VERSION_BUF];
    char url[URL_BUF];
    int code = 0;
    EXPECT_TRUE(parseUpdateJson(json.c_str(), version, &code, url));
    // Both values are cut, not refused: the first 31 version characters and 511 url characters are
    // kept, and the call still returns true.
    EXPECT_EQ(std::string(version), kLongVersion.substr(0, 31));
    EXPECT_EQ(std::string(url), kLongUrl.substr(0, 511));
}

TEST(ParseUpdateJson, Sha256NeedsSixtyFourHexDigits) {
    // 64 hex digits in mixed case; the blank after the colon is optional, while 63 or 65 digits, a
    // 'g', an empty string or a bare number are KEY_MALFORMED.
    const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    const std::string lower = "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789";
    struct {
        std::string json;
        KeyState key;
    } cases[] = {
        {"{\"sha256\": \"" + hex + "\"}", KEY_VALID},
        {"{\"sha256\":\"" + hex + "\"}", KEY_VALID},
        {"{\"sha256\": \"" + hex.substr(1) + "\"}", KEY_MALFORMED},
        {"{\"sha256\": \"" + hex + "0\"}", KEY_MALFORMED},
        {"{\"sha256\": \"" + hex.substr(1) + "g\"}", KEY_MALFORMED},
        {"{\"sha256\": \"\"}", KEY_MALFORMED},
        {"{\"sha256\": 12}", KEY_MALFORMED},
        {"{\"versionCode\": 3}", KEY_ABSENT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Zero-filled, with room for 64 digits and the terminator.
        char out[SHA256_HEX_LEN + 1] = {};
        EXPECT_EQ(ReadSha256(c.json.c_str(), out), c.key);
        if (c.key == KEY_VALID) {
            EXPECT_EQ(std::string(out), lower) << "kept in lowercase, as the hash is compared";
        }
    }
}

// ---------------------------------------------------------------------------
// The patch offer beside the full installer
// ---------------------------------------------------------------------------

const std::string kFullHash(64, 'f');
// Mixed case on purpose; kPatchHashLower is the form the manifest is expected to keep.
const std::string kPatchHash = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPatchHashLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFingerprint(64, 'b');
const char kPatchUrl[] = "https://host/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe";

// A release document as the release command writes it: the full
// installer's keys, then the patch's, one per line, each replaceable.
struct PatchKeys {
    // Each key sits on its own line ending ",\n", the last one without a comma, so a case can drop
    // a key by setting its field to "" or swap in another line.
    std::string url = std::string("\"patchUrl\": \"") + kPatchUrl + "\",\n";
    std::string sha256 = "\"patchSha256\": \"" + kPatchHash + "\",\n";
    std::string size = "\"patchSize\": 401624,\n";
    std::string base = "\"patchBaseVersionCode\": 131,\n";
    std::string fingerprint = "\"patchBaseFingerprint\": \"" + kFingerprint + "\"\n";
    std::string Text() const {
        return url + sha256 + size + base + fingerprint;
    }
};

// Ends with ",\n" so PatchKeys::Text() can follow directly; its values are the ones
// ExpectFullReleaseRead checks.
std::string FullKeys() {
    return "\"versionCode\": 132,\n\"version\": \"1.3.2\",\n"
           "\"downloadUrl\": \"https://host/downloads/OrvantaPro-Setup-v1.3.2.exe\",\n"
           "\"sha256\": \"" +
           kFullHash + "\",\n\"rollout\": 500,\n\"size\": 40000000,\n\"sequence\": 77,\n";
}

// Every call reuses one static Manifest, so a pointer from an earlier call sees the newest
// document; tests reassign m after each call.
Manifest* ReadDocument(const std::string& text) {
    static Manifest m;
    memset(&m, 0, sizeof m);
    // The text plus its terminator must fit in m.text, or Format would cut the document.
    EXPECT_LT(text.size(), sizeof m.text);
    Format(m.text, sizeof m.text, "%s", text.c_str());
    // size is set from the copied text before ReadManifest runs on it.
    m.size = (DWORD)strlen(m.text);
    ReadManifest(&m);
    return &m;
}

// The full installer's keys read as without any patch keys.
void ExpectFullReleaseRead(const Manifest* m) {
    EXPECT_TRUE(m->hasRelease);
    EXPECT_EQ(m->versionCode, 132);
    EXPECT_STREQ(m->version, "1.3.2");
    EXPECT_STREQ(m->downloadUrl, "https://host/downloads/OrvantaPro-Setup-v1.3.2.exe");
    EXPECT_EQ(m->hashKey, KEY_VALID);
    EXPECT_EQ(std::string(m->sha256), kFullHash);
    EXPECT_EQ(m->terms.sizeKey, KEY_VALID);
    EXPECT_EQ(m->terms.size, 40000000u);
    EXPECT_EQ(m->terms.sequenceKey, KEY_VALID);
    EXPECT_EQ(m->terms.sequence, 77u);
    // share is read from the "rollout": 500 line in FullKeys.
    EXPECT_EQ(m->rollout.share, 500);
}

TEST(ManifestPatchOffer, AWholeSetOffersThePatch) {
    const Manifest* m = ReadDocument("{\n" + FullKeys() + PatchKeys().Text() + "}");
    ExpectFullReleaseRead(m);
    ASSERT_TRUE(m->patch.offered);
    EXPECT_STREQ(m->patch.url, kPatchUrl);
    EXPECT_EQ(std::string(m->patch.sha256), kPatchHashLower) << "kept in lowercase, as the hash is compared";
    EXPECT_EQ(m->patch.size, 401624u);
    EXPECT_EQ(m->patch.baseVersionCode, 131);
    EXPECT_EQ(m->patch.fingerprintKey, KEY_VALID);
    EXPECT_EQ(std::string(m->patch.baseFingerprint), kFingerprint);

    // Replacing the last line swaps the fingerprint for an unrelated key: the patch is still
    // offered, with fingerprintKey KEY_ABSENT.
    PatchKeys plain;
    plain.fingerprint = "\"other\": 1\n";
    m = ReadDocument("{\n" + FullKeys() + plain.Text() + "}");
    EXPECT_TRUE(m->patch.offered) << "the fingerprint is kept, not needed";
    EXPECT_EQ(m->patch.fingerprintKey, KEY_ABSENT);
}

// Each key missing or unusable: no patch, and the document reads as before.
TEST(ManifestPatchOffer, AnyKeyMissingOrUnusableOffersNoneAndLeavesTheRest) {
    struct {
        const char* name;
        // Each change alters one field of an otherwise whole PatchKeys set.
        std::function<void(PatchKeys&)> change;
    } cases[] = {
        {"no url", [](PatchKeys& k) { k.url = ""; }},
        {"plain http to a remote host",
         [](PatchKeys& k) { k.url = "\"patchUrl\": \"http://host/downloads/p.exe\",\n"; }},
        {"loopback look-alike",
         [](PatchKeys& k) { k.url = "\"patchUrl\": \"http://127.0.0.1@evil/p.exe\",\n"; }},
        {"url longer than its buffer",
         [](PatchKeys& k) { k.url = "\"patchUrl\": \"https://host/" + std::string(URL_BUF, 'u') + "\",\n"; }},
        {"no hash", [](PatchKeys& k) { k.sha256 = ""; }},
        {"hash with a non-hex digit",
         [](PatchKeys& k) { k.sha256 = "\"patchSha256\": \"" + kPatchHash.substr(1) + "g\",\n"; }},
        {"hash of 63 digits",
         [](PatchKeys& k) { k.sha256 = "\"patchSha256\": \"" + kPatchHash.substr(1) + "\",\n"; }},
        {"no size", [](PatchKeys& k) { k.size = ""; }},
        {"zero size", [](PatchKeys& k) { k.size = "\"patchSize\": 0,\n"; }},
        {"size beyond what a download counts", [](PatchKeys& k) { k.size = "\"patchSize\": 4294967296,\n"; }},
        {"quoted size", [](PatchKeys& k) { k.size = "\"patchSize\": \"401624\",\n"; }},
        {"no base", [](PatchKeys& k) { k.base = ""; }},
        {"zero base", [](PatchKeys& k) { k.base = "\"patchBaseVersionCode\": 0,\n"; }},
        {"negative base", [](PatchKeys& k) { k.base = "\"patchBaseVersionCode\": -131,\n"; }},
        {"base beyond 32 bits", [](PatchKeys& k) { k.base = "\"patchBaseVersionCode\": 2147483648,\n"; }},
    };
    // Every case also runs ExpectFullReleaseRead, so a refused patch key never disturbs the full
    // installer's fields. A patch URL longer than URL_BUF is refused rather than cut, unlike
    // downloadUrl in parseUpdateJson; a size of 4294967296 (2^32) and a base of 2147483648 (2^31)
    // are refused as well.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PatchKeys keys;
        c.change(keys);
        const Manifest* m = ReadDocument("{\n" + FullKeys() + keys.Text() + "}");
        EXPECT_FALSE(m->patch.offered);
        ExpectFullReleaseRead(m);
    }
}

// The readers find keys by substring search: the patch's keys, written
// first, must not be taken for the full installer's.
TEST(ManifestPatchOffer, PatchKeysFirstDoNotStandInForTheFullInstallersKeys) {
    // PatchKeys' last line has no comma, so ",\n" joins it to FullKeys, and FullKeys' trailing
    // comma is closed by "end".
    const Manifest* m = ReadDocument("{\n" + PatchKeys().Text() + ",\n" + FullKeys() + "\"end\": 0}");
    ExpectFullReleaseRead(m);
    EXPECT_TRUE(m->patch.offered);
    EXPECT_EQ(m->patch.size, 401624u);
    EXPECT_EQ(m->patch.baseVersionCode, 131);

    // Without the full installer's own keys nothing of the patch's is read
    // in their place.
    m = ReadDocument("{\n" + PatchKeys().Text() + "}");
    // With only the patch's keys present, every full-installer field stays absent, zero or empty.
    EXPECT_EQ(m->hashKey, KEY_ABSENT);
    EXPECT_EQ(m->terms.sizeKey, KEY_ABSENT);
    EXPECT_EQ(m->versionCode, 0);
    EXPECT_FALSE(m->hasRelease);
    EXPECT_STREQ(m->downloadUrl, "");
}

// The DLLs updater.exe names in its import table, lowercase: read from the
// file as built. The working copy runs from the temporary folder, so only
// DLLs that Windows always takes from the system folder, and that pull in
// nothing from elsewhere, may stand there: kernel32 and the C runtime. (Under
// Wine even user32 imports version.dll, which a planted file would shadow.)
std::vector<std::string> ImportedDlls(const std::string& exe) {
    // Reads the file as a 64-bit PE image and returns each DLL named in its import and
    // delay-import tables, lowercased.
    std::vector<std::string> dlls;
    std::string pe = ts::ReadFile(exe);
    // A file shorter than a DOS header gives an empty list, which the test reports as "no import
    // table read".
    if (pe.size() < sizeof(IMAGE_DOS_HEADER))
        return dlls;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)pe.data();
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(pe.data() + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    // Maps an RVA to a file offset through the section that contains it: rva minus the section's
    // VirtualAddress, plus its PointerToRawData.
    auto offsetOf = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++) {
            const IMAGE_SECTION_HEADER& sh = sections[i];
            if (rva >= sh.VirtualAddress && rva < sh.VirtualAddress + sh.Misc.VirtualSize)
                return rva - sh.VirtualAddress + sh.PointerToRawData;
        }
        // 0 marks an RVA outside every section; the descriptor loop stops on it.
        return 0;
    };
    for (int dir : {IMAGE_DIRECTORY_ENTRY_IMPORT, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT}) {
        DWORD rva = nt->OptionalHeader.DataDirectory[dir].VirtualAddress;
        if (!rva)
            continue;
        size_t at = offsetOf(rva);
        // Both descriptor kinds name their DLL by an RVA: the fourth DWORD of
        // an import descriptor, the second of a delay-load one.
        size_t step = dir == IMAGE_DIRECTORY_ENTRY_IMPORT ? sizeof(IMAGE_IMPORT_DESCRIPTOR) : 32;
        size_t nameField = dir == IMAGE_DIRECTORY_ENTRY_IMPORT ? 12 : 4;
        // The walk stops at offset 0, past the end of the file, or at a descriptor whose name RVA
        // is 0, which ends each table.
        for (; at && at + step <= pe.size(); at += step) {
            DWORD nameRva = *(const DWORD*)(pe.data() + at + nameField);
            if (!nameRva)
                break;
            // c_str() gives a terminated buffer, so the name is read up to its NUL.
            std::string name = pe.c_str() + offsetOf(nameRva);
            for (char& ch : name)
                ch = (char)tolower((unsigned char)ch);
            dlls.push_back(name);
        }
    }
    return dlls;
}

TEST(SystemApi, UpdaterImportsOnlyDllsThatComeFromTheSystemFolder) {
    // Only these two names may appear; any other imported or delay-loaded DLL fails the loop
    // below.
    const std::set<std::string> known = {"kernel32.dll", "msvcrt.dll"};
    std::vector<std::string> dlls = ImportedDlls(ts::Bin("updater.exe"));
    ASSERT_FALSE(dlls.empty()) << "no import table read";
    for (const std::string& dll : dlls)
        EXPECT_TRUE(known.count(dll)) << dll << " would be looked for beside the updater first";
}

// The last look before each start: the held file must still hash to the
// manifest's value, alone in its folder.
TEST(HeldInstaller, OnlyTheCheckedFileAloneInItsFolderPasses) {
    const std::string dir = ts::FreshDir(ts::Scratch("held"));
    const std::string path = dir + "\\OrvantaPro-Setup-v1.3.1.exe";
    const std::string bytes(100000, 'i');
    ts::WriteFile(path, bytes);
    static HeldInstaller held;
    memset(&held, 0, sizeof held);
    Format(held.privateDir, sizeof held.privateDir, "%s", dir.c_str());
    Format(held.path, sizeof held.path, "%s", path.c_str());
    // Sharing only FILE_SHARE_READ makes Windows refuse any other handle that asks to write, which
    // is why the write below is expected to fail.
    held.file = CreateFileA(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held.file, INVALID_HANDLE_VALUE);
    // The hash of the bytes as this test wrote them, taken the updater's way.
    Sha256 h;
    unsigned char digest[SHA256_LEN];
    char expected[SHA256_HEX_LEN + 1];
    // The expected hex is made with the updater's own Sha256 and ToHex calls, so it is in the same
    // form HeldInstallerIntact compares.
    ASSERT_TRUE(Sha256Begin(&h) && Sha256Add(&h, bytes.data(), (DWORD)bytes.size()) && Sha256End(&h, digest));
    ToHex(digest, SHA256_LEN, expected);

    EXPECT_TRUE(HeldInstallerIntact(&held, expected));
    EXPECT_TRUE(HeldInstallerIntact(&held, expected)) << "a second look reads from the start again";
    EXPECT_FALSE(ts::WriteFile(path, "changed")) << "the hold lets another handle write";

    // Index 5 is set to a digit it does not already hold ('1' if it was '0', otherwise '0'), so
    // the expected value always changes.
    const char kept = expected[5];
    expected[5] = kept == '0' ? '1' : '0';
    EXPECT_FALSE(HeldInstallerIntact(&held, expected)) << "bytes that are not the release's";
    expected[5] = kept;
    ASSERT_TRUE(HeldInstallerIntact(&held, expected)) << "the hash restored passes again";

    // Any other file in the folder makes the check fail even with the right hash; a NULL hash
    // fails too.
    ts::WriteFile(dir + "\\version.dll", "planted");
    EXPECT_FALSE(HeldInstallerIntact(&held, expected)) << "something lies beside the installer";
    EXPECT_FALSE(HeldInstallerIntact(&held, NULL)) << "also where the release names no hash";
    CloseHandle(held.file);
    ts::RemoveTree(ts::Scratch("held"));
}

// ---------------------------------------------------------------------------
// Freshness: sequence, expiry and size of a manifest against the floor
// ---------------------------------------------------------------------------

TEST(ManifestTerms, PositiveBareNumbersOnly) {
    // ReadPositive accepts only a bare positive number: 0, a negative, a quoted value, a missing
    // value or the 19-digit value are KEY_MALFORMED, while 13 digits pass.
    struct {
        const char* json;
        KeyState state;
        unsigned long long value;
    } cases[] = {
        {"{\"sequence\": 42}", KEY_VALID, 42},
        {"{\"sequence\":\t 1765600000,", KEY_VALID, 1765600000ULL},
        {"{\"sequence\": 4102444800123}", KEY_VALID, 4102444800123ULL},
        {"{\"sequence\": 0}", KEY_MALFORMED, 0},
        {"{\"sequence\": -5}", KEY_MALFORMED, 0},
        {"{\"sequence\": \"42\"}", KEY_MALFORMED, 0},
        {"{\"sequence\": }", KEY_MALFORMED, 0},
        {"{\"sequence\": 1234567890123456789}", KEY_MALFORMED, 0},
        {"{\"sequence\" : 42}", KEY_ABSENT, 0},
        {"{\"versionCode\": 42}", KEY_ABSENT, 0},
    };
    for (auto& c : cases) {
        // Starting at 99 shows that the output is written in every case, as 0 when not KEY_VALID.
        unsigned long long value = 99;
        // The key includes its colon, so "sequence" followed by a blank and then the colon reads
        // as KEY_ABSENT.
        EXPECT_EQ(ReadPositive(c.json, "\"sequence\":", &value), c.state) << c.json;
        EXPECT_EQ(value, c.value) << c.json;
    }
}

TEST(ManifestTerms, FloorAndSizeDecide) {
    const std::string all = "\"sequence\": 50, \"size\": 1000";
    struct {
        const char* name;
        std::string keys;
        bool required;
        unsigned long long floor;
        bool accepted;
    } cases[] = {
        {"above the floor", all, true, 49, true},
        {"equal to the floor: the current release again", all, true, 50, true},
        {"below the floor", all, true, 51, false},
        {"a sequence past 32 bits", "\"sequence\": 100000000000000000, \"size\": 1000", true,
         99999999999999999ULL, true},
        {"no sequence", "\"size\": 1000", true, 0, false},
        {"no size", "\"sequence\": 50", true, 0, false},
        {"zero size", "\"sequence\": 50, \"size\": 0", true, 0, false},
        {"size beyond 32 bits", "\"sequence\": 50, \"size\": 4294967296", true, 0, false},
        {"development build: keys optional", "", false, 70, true},
        {"development build: the floor holds where a sequence is given", "\"sequence\": 3", false, 4, false},
        {"development build: a malformed key is refused", "\"size\": \"big\"", false, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty keys string leaves "{\"versionCode\": 131, }", which still reads as having no
        // terms.
        std::string json = "{\"versionCode\": 131, " + c.keys + "}";
        ManifestTerms terms;
        ReadTerms(json.c_str(), &terms);
        EXPECT_EQ(TermsAccepted(&terms, c.required, c.floor), c.accepted);
    }
}

// A timestamp holds only for the release document whose bytes it names,
// until it expires, and at or above this user's timestamp floor.
TEST(ManifestTerms, TimestampNamesTheReleaseIsFreshAndAboveItsFloor) {
    const unsigned long long now = 1800000000ULL;
    // The document names its hash in uppercase while the check is given lowercase, and the first
    // case still passes, so the comparison ignores case.
    const std::string release(64, 'a');
    const std::string upper(64, 'A');
    struct {
        const char* name;
        std::string text;
        unsigned long long floor;
        bool accepted;
    } cases[] = {
        {"fresh, names the release", "\"sequence\": 50, \"expires\": 1800000100", 49, true},
        {"equal to the floor", "\"sequence\": 50, \"expires\": 1800000100", 50, true},
        {"below the floor", "\"sequence\": 50, \"expires\": 1800000100", 51, false},
        {"expires this very second", "\"sequence\": 50, \"expires\": 1800000000", 0, true},
        {"expired", "\"sequence\": 50, \"expires\": 1799999999", 0, false},
        {"no expiry", "\"sequence\": 50", 0, false},
        {"no sequence", "\"expires\": 1800000100", 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timestamp t;
        std::string text = "{\"release_sha256\": \"" + upper + "\", " + c.text + "}";
        snprintf(t.text, sizeof t.text, "%s", text.c_str());
        ReadTimestamp(&t);
        EXPECT_EQ(TimestampAccepted(&t, release.c_str(), now, c.floor), c.accepted);
    }
    Timestamp other;
    snprintf(other.text, sizeof other.text, "{\"release_sha256\": \"%s\", \"sequence\": 5, \"expires\": %llu}",
             std::string(64, 'b').c_str(), now + 100);
    ReadTimestamp(&other);
    EXPECT_FALSE(TimestampAccepted(&other, release.c_str(), now, 0)) << "names other bytes";
    Timestamp none;
    snprintf(none.text, sizeof none.text, "{\"sequence\": 5, \"expires\": %llu}", now + 100);
    ReadTimestamp(&none);
    EXPECT_FALSE(TimestampAccepted(&none, release.c_str(), now, 0)) << "names no bytes";
}

// The floor this user's updater keeps: a number in the data directory,
// anything else there reads as no floor.
TEST(ManifestTerms, AcceptedSequenceSurvivesInTheDataDirectory) {
    std::string dir = ts::FreshDir(ts::Scratch("floor")) + "\\OrvantaPro";
    // A missing folder reads as floor 0; the write then creates the folder, stores the number in
    // decimal with a newline, and leaves no .tmp file behind.
    EXPECT_EQ(ReadAcceptedSequence(dir.c_str()), 0u) << "no folder, no file";
    WriteAcceptedSequence(dir.c_str(), 1765600000123ULL);
    EXPECT_EQ(ReadAcceptedSequence(dir.c_str()), 1765600000123ULL);
    EXPECT_EQ(ts::ReadFile(dir + "\\update.sequence"), "1765600000123\n");
    EXPECT_FALSE(ts::Exists(dir + "\\update.sequence.tmp"));
    // An empty file, text, a negative number and zero all read as 0, meaning no floor.
    for (const char* junk : {"", "abc", "-7\n", "0\n"}) {
        ts::WriteFile(dir + "\\update.sequence", junk);
        EXPECT_EQ(ReadAcceptedSequence(dir.c_str()), 0u) << junk;
    }
    ts::RemoveTree(ts::Scratch("floor"));
}

// ---------------------------------------------------------------------------
// Download answers: what a partial file is continued with
// ---------------------------------------------------------------------------

TEST(DownloadAnswer, OnlyAMatchingRangeContinuesAPartialFile) {
    struct {
        DWORD status;
        DWORD from;
        bool continues;
        AnswerPlan plan;
    } cases[] = {
        {200, 0, false, TAKE_ANSWER},     {404, 0, false, REFUSE_ANSWER},   {206, 0, false, REFUSE_ANSWER},
        {206, 500, true, TAKE_ANSWER},    {206, 500, false, ASK_FROM_ZERO}, {200, 500, false, TAKE_FROM_ZERO},
        {416, 500, false, ASK_FROM_ZERO}, {500, 500, false, ASK_FROM_ZERO},
    };
    for (auto& c : cases)
        EXPECT_EQ(PlanAnswer(c.status, c.from, c.continues), c.plan) << c.status << " from " << c.from;
}

// ---------------------------------------------------------------------------
// Download address rule and installer file name
// ---------------------------------------------------------------------------

// Plain HTTP only to this machine, judged on the host as WinINet splits the
// URL; anything else needs HTTPS.
TEST(DownloadUrl, AddressRule) {
    struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://updates.example/setup.exe", true},
        {"https://user:pw@updates.example/setup.exe", true},
        {"http://127.0.0.1:5050/downloads/a.exe", true},
        {"http://127.0.0.1/a.exe", true},
        {"http://127.0.0.1", true},
        {"http://localhost:8080/a.exe", true},
        {"http://localhost/a.exe", true},
        {"http://LocalHost:5050/a.exe", true},
        {"http://LOCALHOST/a.exe", true},
        // User-info forms: the real host is behind the "@".
        {"http://127.0.0.1:80@evil.example/a.exe", false},
        {"http://127.0.0.1@evil.example/a.exe", false},
        {"http://localhost:x@evil.example/a.exe", false},
        {"http://user@127.0.0.1/a.exe", false},
        {"http://user:pw@localhost:5050/a.exe", false},
        // Look-alike hosts and other loopback spellings.
        {"http://localhost.evil.example/a.exe", false},
        {"http://127.0.0.10/a.exe", false},
        {"http://127.0.0.1.evil.example/a.exe", false},
        {"http://127.1/a.exe", false},
        {"http://[::1]:5050/a.exe", false},
        {"http://[::1]/a.exe", false},
        // Schemes.
        {"HTTPS://updates.example/a.exe", false},
        {"Http://127.0.0.1/a.exe", false},
        {"http://updates.example/a.exe", false},
        {"ftp://127.0.0.1/a.exe", false},
        {"https:\\/\\/h", false},
        {"https://", false},
        {"", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(IsAllowedUrl(c.url), c.allowed) << c.url;
}

// ---------------------------------------------------------------------------
// Manifest signature: ECDSA P-256 as openssl writes it, checked with the
// keys this build pins (the bench pins release1 and release2)
// ---------------------------------------------------------------------------

TEST(ManifestSignature, OnlyAPinnedKeyOverTheExactBytesCounts) {
    // Skipped where the build pins no key, since there is nothing to verify against.
    if (!HavePinnedKey())
        GTEST_SKIP() << "this build pins no release key (configure with ORVANTA_UPDATE_PUBLIC_KEY)";
    const std::string keys = ts::WinPath(ORVANTA_TEST_KEYS_DIR);
    const std::string manifest = ts::ReadFile(keys + "\\vector.json");
    ASSERT_FALSE(manifest.empty());
    std::string changed = manifest;
    // Turns the first "131" in the vector into "931", one changed byte.
    changed[changed.find("131")] = '9';
    std::string release1 = ts::ReadFile(keys + "\\vector.release1.sig");
    std::string flipped = release1;
    // Flips the lowest bit of the third byte from the end of the release1 signature.
    flipped[flipped.size() - 3] ^= 0x01;
    struct {
        const char* name;
        std::string bytes;
        std::string signature;
        bool valid;
    } cases[] = {
        {"first pinned key", manifest, release1, true},
        {"second pinned key", manifest, ts::ReadFile(keys + "\\vector.release2.sig"), true},
        {"key nobody pins", manifest, ts::ReadFile(keys + "\\vector.other.sig"), false},
        {"a pinned timestamp key", manifest, ts::ReadFile(keys + "\\vector.timestamp1.sig"), false},
        {"one byte of the manifest changed", changed, release1, false},
        {"one bit of the signature changed", manifest, flipped, false},
        {"manifest cut short", manifest.substr(0, manifest.size() - 1), release1, false},
        {"no signature", manifest, "", false},
        {"not DER", manifest, "-----BEGIN-----", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyManifestSignature(c.bytes.data(), (DWORD)c.bytes.size(),
                                          (const BYTE*)c.signature.data(), (DWORD)c.signature.size()),
                  c.valid);
    }
}

// The timestamp keys are a set of their own: a release key does not sign a
// timestamp.
TEST(ManifestSignature, TimestampsCountOnlyWithAPinnedTimestampKey) {
    if (!HavePinnedKey())
        GTEST_SKIP() << "this build pins no key";
    // The same vector bytes, now checked against the timestamp key set: only the two timestamp
    // signatures pass.
    const std::string keys = ts::WinPath(ORVANTA_TEST_KEYS_DIR);
    const std::string bytes = ts::ReadFile(keys + "\\vector.json");
    ASSERT_FALSE(bytes.empty());
    struct {
        const char* key;
        bool valid;
    } cases[] = {{"timestamp1", true}, {"timestamp2", true}, {"release1", false}, {"other", false}};
    for (auto& c : cases) {
        std::string sig = ts::ReadFile(keys + "\\vector." + c.key + ".sig");
        EXPECT_EQ(VerifyTimestampSignature(bytes.data(), (DWORD)bytes.size(), (const BYTE*)sig.data(), (DWORD)sig.size()),
                  c.valid)
            << c.key;
    }
}

TEST(DownloadUrl, VersionInFileNameCannotLeaveTheFolder) {
    struct {
        const char* version;
        const char* safe;
    } cases[] = {
        {"1.3.1", "1.3.1"},
        {"1.3.1-beta_2", "1.3.1-beta_2"},
        {"..\\..\\Windows\\evil", ".._.._Windows_evil"},
        {"1/2:3*4?", "1_2_3_4_"},
        {"v 1", "v_1"},
    };
    // Every backslash, slash, colon, star, question mark or blank becomes '_', so
    // "..\\..\\Windows\\evil" becomes the single name ".._.._Windows_evil"; dots, hyphens and
    // underscores are kept.
    for (auto& c : cases) {
        char out[VERSION_BUF];
        SafeFileVersion(c.version, out, sizeof out);
        EXPECT_STREQ(out, c.safe);
    }
}

// ---------------------------------------------------------------------------
// Install directory from "--app-dir"
// ---------------------------------------------------------------------------

TEST(AppDir, FromCommandLine) {
    const std::string longDir = "C:\\" + std::string(300, 'd');
    const std::string longCmd = "--app-dir \"" + longDir + "\"";
    char programFiles[MAX_PATH] = {};
    GetEnvironmentVariableA("ProgramFiles", programFiles, MAX_PATH);
    const std::string defaultDir = std::string(programFiles) + "\\Orvanta Pro";
    struct {
        std::string cmd;
        bool present;
        // Unquoted values run to the end of the line, blanks included. "=" is not taken as a
        // separator but becomes part of the value; the switch name is case-sensitive; trailing
        // backslashes are dropped ("D:\\" gives "D:"); and a 303-character directory is cut to
        // 259.
        std::string dir; // empty: the module's folder
    } cases[] = {
        {"--app-dir \"C:\\Program Files\\Orvanta Pro\\\"", true, "C:\\Program Files\\Orvanta Pro"},
        {"--app-dir C:\\My Apps\\Orvanta extra words", true, "C:\\My Apps\\Orvanta extra words"},
        {"--app-dir=C:\\x", true, "=C:\\x"},
        {"--app-dir", false, ""},
        {"--app-dir   \"\"  ", false, ""},
        {"--app-dir \"\\\"", true, defaultDir},
        {"--app-dir \"/ \\ /\"", true, defaultDir},
        {"--app-dir D:\\", true, "D:"},
        {"other --app-dir \"C:\\a b\" --more", true, "C:\\a b"},
        {"--APP-DIR C:\\x", false, ""},
        {longCmd, true, longDir.substr(0, 259)},
    };
    const char* module = "C:\\Program Files\\Orvanta Pro\\updater.exe";
    for (auto& c : cases) {
        char value[PATH_BUF];
        ReadAppDirSwitch(c.cmd.c_str(), value, sizeof value);
        // "present" means ReadAppDirSwitch wrote a non-empty value; otherwise SettleAppDir falls
        // back to the module's folder.
        EXPECT_EQ(value[0] != 0, c.present) << c.cmd;
        SettleAppDir(value, module);
        std::string expected = c.dir.empty() ? "C:\\Program Files\\Orvanta Pro" : c.dir;
        EXPECT_EQ(std::string(g_appDir), expected) << c.cmd;
        // g_appDir always stays under 260 characters, including for longCmd.
        EXPECT_LT(strlen(g_appDir), 260u);
    }
}

// ---------------------------------------------------------------------------
// Progress window pieces
// ---------------------------------------------------------------------------

// The window the worker reports through: the controls it needs exist, all of
// each is visible inside the window as the updater creates it, none covers
// another, and what the worker sets arrives there.
TEST(ProgressWindow, ControlsShowWhatTheWorkerSets) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ProgressControlsHost";
    RegisterClassA(&wc);
    // The host uses kWindowWidth and kWindowHeight, so the layout is checked at the size the
    // updater's window has.
    HWND host = CreateWindowExA(WS_EX_TOPMOST, wc.lpszClassName, "host",
                                WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, 0, 0, kWindowWidth,
                                kWindowHeight, NULL, NULL, wc.hInstance, NULL);
    ASSERT_NE(host, nullptr);
    CreateProgressControls(host, wc.hInstance);

    RECT client;
    GetClientRect(host, &client);
    struct {
        int id;
        const char* cls;
        const char* text;
        RECT rect;
    } children[] = {
        {IDC_TITLE, "Static", "Orvanta Pro - Cloud OTA Updater", {}},
        {IDC_STATUS, "Static", "Initializing update verification...", {}},
        {IDC_PROGRESS, "msctls_progress32", "", {}},
    };
    for (auto& c : children) {
        SCOPED_TRACE(c.id);
        HWND child = GetDlgItem(host, c.id);
        ASSERT_NE(child, nullptr);
        char cls[64] = {}, text[128] = {};
        GetClassNameA(child, cls, sizeof cls);
        GetWindowTextA(child, text, sizeof text);
        EXPECT_STREQ(cls, c.cls);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(IsWindowVisible(child));
        GetWindowRect(child, &c.rect);
        // Maps screen coordinates to host client coordinates, so the rect compares with
        // GetClientRect's.
        MapWindowPoints(NULL, host, (POINT*)&c.rect, 2);
        RECT inside;
        // The intersection equals the child's rect only when the child lies wholly inside the
        // client area.
        IntersectRect(&inside, &c.rect, &client);
        EXPECT_TRUE(EqualRect(&inside, &c.rect)) << "cut off by the window's edge";
    }
    // 3 is the number of entries in children; each pair is checked once.
    for (size_t i = 0; i < 3; i++)
        for (size_t j = i + 1; j < 3; j++) {
            RECT overlap;
            EXPECT_FALSE(IntersectRect(&overlap, &children[i].rect, &children[j].rect))
                << i << " covers " << j;
        }

    // The title stands out from the status line.
    LOGFONTA title = {}, status = {};
    GetObjectA((HFONT)SendMessageA(GetDlgItem(host, IDC_TITLE), WM_GETFONT, 0, 0), sizeof title, &title);
    GetObjectA((HFONT)SendMessageA(GetDlgItem(host, IDC_STATUS), WM_GETFONT, 0, 0), sizeof status, &status);
    EXPECT_GT(title.lfWeight, status.lfWeight);

    // Static text is drawn on the window's white, not on grey boxes.
    HDC dc = CreateCompatibleDC(NULL);
    // OPAQUE is set first, so TRANSPARENT afterwards shows that WndProc changed the mode.
    SetBkMode(dc, OPAQUE);
    EXPECT_EQ((HGDIOBJ)WndProc(host, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)GetDlgItem(host, IDC_STATUS)),
              GetStockObject(WHITE_BRUSH));
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    DeleteDC(dc);

    PBRANGE range = {};
    // SetProgress and SetStatusText reach the controls through g_hProgress and g_hStatus; the
    // range must be 0 to 100.
    SendMessageA(g_hProgress, PBM_GETRANGE, 0, (LPARAM)&range);
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    SetProgress(kProgressClosing);
    EXPECT_EQ(SendMessageA(GetDlgItem(host, IDC_PROGRESS), PBM_GETPOS, 0, 0), kProgressClosing);
    SetStatusText("Downloading v1.3.1: 0.5 MB...");
    char text[128] = {};
    GetWindowTextA(GetDlgItem(host, IDC_STATUS), text, sizeof text);
    EXPECT_STREQ(text, "Downloading v1.3.1: 0.5 MB...");

    DestroyWindow(host);
    // The globals are cleared after the window is destroyed, so no later code uses the dead
    // handles.
    g_hStatus = g_hProgress = NULL;
}

// ---------------------------------------------------------------------------
// TerminateNamedProcess
// ---------------------------------------------------------------------------

TEST(TerminateNamedProcess, EndsEveryMatchWhateverTheCaseWithExitCodeZero) {
    std::string dirA = ts::FreshDir(ts::Scratch("terminate\\a"));
    std::string dirB = ts::FreshDir(ts::Scratch("terminate\\b"));
    std::string dirC = ts::FreshDir(ts::Scratch("terminate\\c"));
    // Three copies of one program: the same name, the same name in uppercase, and a longer name
    // that starts the same way.
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirA + "\\core-engine.exe"));
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirB + "\\CORE-ENGINE.EXE"));
    ASSERT_TRUE(ts::Copy(ts::Bin("recorder.exe"), dirC + "\\core-engine2.exe"));
    for (const std::string& d : {dirA, dirB, dirC}) {
        ts::WriteFile(d + "\\core-engine.config.txt", "stay=-1\n");
        ts::WriteFile(d + "\\CORE-ENGINE.config.txt", "stay=-1\n");
        ts::WriteFile(d + "\\core-engine2.config.txt", "stay=-1\n");
    }
    ts::Proc a = ts::Start("\"" + dirA + "\\core-engine.exe\"");
    ts::Proc b = ts::Start("\"" + dirB + "\\CORE-ENGINE.EXE\"");
    ts::Proc c = ts::Start("\"" + dirC + "\\core-engine2.exe\"");
    ASSERT_TRUE(a.process && b.process && c.process);
    // Gives the three processes time to start before anything is terminated.
    Sleep(300);

    // A name that matches nothing leaves the processes running.
    TerminateNamedProcess("no-such-program.exe");
    EXPECT_EQ(WaitForSingleObject(a.process, 0), (DWORD)WAIT_TIMEOUT);

    // A lowercase name ends both the lowercase and the uppercase copy, each with exit code 0,
    // while core-engine2.exe keeps running, so the whole name must match.
    TerminateNamedProcess("core-engine.exe");
    EXPECT_EQ(ts::Finish(a, 5000), 0u);
    EXPECT_EQ(ts::Finish(b, 5000), 0u);
    EXPECT_EQ(WaitForSingleObject(c.process, 300), (DWORD)WAIT_TIMEOUT) << "a longer name was ended";
    // The test ends the remaining process itself before removing the folders.
    TerminateProcess(c.process, 0);
    ts::Finish(c, 5000);
    ts::RemoveTree(ts::Scratch("terminate"));
}

} // namespace
