// The desktop session token and the app URL that carries it. The token is
// kept in "session.token" in the data directory, so that the backend engine
// and the browser's app window meet on the same value across starts; the
// engine gets it on its command line and the browser in the URL.

#include "launcher.h"

#include <stdio.h>
#include <string.h>

#include "text.h"

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

static const char kTokenPrefix[] = "OV_SEC_";
static const size_t kMinTokenLength = 8;

// A token read from the file is kept only when it is long enough and the
// engine reads it back unchanged from its quoted command-line argument: a
// double quote would end the argument early, and a trailing backslash would
// turn the closing quote into a literal one.
static bool IsUsableToken(const char* token) {
    size_t length = strlen(token);
    return length >= kMinTokenLength && !strchr(token, '"') && token[length - 1] != '\\';
}

// 64 bits from the system's cryptographic random source, so that the token
// cannot be guessed from the boot time and a process id. Only when that
// source fails does the tick count and process id stand in.
void GenerateToken(char* token, size_t size, RandomSource source) {
    unsigned int words[2];
    if (source(NULL, (PUCHAR)words, sizeof(words), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        words[0] = GetTickCount();
        words[1] = GetCurrentProcessId();
    }
    Format(token, size, "%s%08X%08X", kTokenPrefix, words[0], words[1]);
}

// Reads the first word of "session.token"; makes and stores a new token when
// there is no usable one. A usable token is never rewritten.
void SettleSessionToken(const char* dataRoot, char* token, size_t size) {
    char path[PATH_BUF];
    DataPath(dataRoot, kTokenFileName, path, sizeof(path));
    memset(token, 0, size);

    FILE* f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%63s", token) != 1 || !IsUsableToken(token))
            token[0] = '\0';
        fclose(f);
    }
    if (token[0] != '\0')
        return;

    GenerateToken(token, size, BCryptGenRandom);
    f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "%s\n", token);
    fclose(f);
}

// Everything outside the unreserved characters is percent-encoded, so the
// engine decodes exactly the token it was given on its command line.
void BuildAppUrl(const char* token, char* url, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    char encoded[TOKEN_BUF * 3];
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)token; *p && n + 3 < sizeof(encoded); p++) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        if (plain) {
            encoded[n++] = (char)*p;
        } else {
            encoded[n++] = '%';
            encoded[n++] = hex[*p >> 4];
            encoded[n++] = hex[*p & 15];
        }
    }
    encoded[n] = '\0';
    Format(url, size, "http://%s:%d/?desktop_auth=%s", kBackendHost, (int)kBackendPort, encoded);
}
