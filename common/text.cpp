/*
 * Implements the shared text helpers: a formatter that reports cutting, directory trimming, hex
 * output, and the number and string readers that find a key by substring search and parse what
 * follows it.
 */
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

bool Format(char* buf, size_t size, const char* format, ...) {
    if (size == 0)
        return false;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, so n >= size means it was cut; the NUL is
    // written again in case the library stopped without one.
    if (n < 0 || (size_t)n >= size) {
        buf[size - 1] = '\0';
        return false;
    }
    return true;
}

void TrimDirectory(char* dir) {
    size_t len = strlen(dir);
    while (len > 0) {
        char c = dir[len - 1];
        if (c != ' ' && c != '"' && c != '/' && c != '\\')
            break;
        dir[--len] = '\0';
    }
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void ToHex(const unsigned char* bytes, size_t count, char* hex) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        // High nibble first: byte 0xA7 becomes "a7".
        hex[i * 2] = kDigits[bytes[i] >> 4];
        hex[i * 2 + 1] = kDigits[bytes[i] & 15];
    }
    hex[count * 2] = '\0';
}

static const int kMaxNumberDigits = 18;

KeyState ParsePositive(const char* text, unsigned long long* value) {
    *value = 0;
    int digits = 0;
    unsigned long long n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        // Eighteen digits stay below 2^64, so n cannot overflow; a nineteenth makes the value
        // malformed, and leading zeros count toward the limit.
        if (++digits > kMaxNumberDigits)
            return KEY_MALFORMED;
        n = n * 10 + (unsigned long long)(*p - '0');
    }
    // Covers text with no digits as well as zeros only, so "" and "000" are both malformed.
    if (n == 0)
        return KEY_MALFORMED;
    *value = n;
    return KEY_VALID;
}

// The text after key and the blanks or tabs that follow it; NULL when the
// key is absent.
static const char* ValueAfter(const char* json, const char* key) {
    const char* p = strstr(json, key);
    if (!p)
        return NULL;
    p += strlen(key);
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

KeyState ReadPositive(const char* json, const char* key, unsigned long long* value) {
    *value = 0;
    const char* p = ValueAfter(json, key);
    return p ? ParsePositive(p, value) : KEY_ABSENT;
}

bool ReadStringValue(const char* json, const char* key, char* out, size_t size) {
    const char* p = strstr(json, key);
    if (!p || size == 0)
        return false;
    p += strlen(key);
    while (*p == ' ' || *p == '"' || *p == '\t')
        p++;
    size_t n = 0;
    while (*p && *p != '"' && n < size - 1)
        out[n++] = *p++;
    out[n] = '\0';
    return true;
}

bool ReadIntValue(const char* json, const char* key, int* value) {
    const char* p = ValueAfter(json, key);
    if (!p)
        return false;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        // The bound is 2^31, one past the largest int, so -2147483648 can still be read; a larger
        // magnitude stops before n can overflow.
        if (n > 2147483648LL)
            return false;
    }
    if (negative)
        n = -n;
    // Catches the positive 2147483648 that the loop let through for the sake of the negative case.
    if (n > 2147483647LL)
        return false;
    *value = (int)n;
    return true;
}
