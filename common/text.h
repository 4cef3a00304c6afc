// Text rules that both programs follow: the bounded formatter, directory
// trimming, hex, and the value readers of the small JSON documents
// (manifest, version file). No JSON parser: keys are found by plain,
// case-sensitive substring search, and the first occurrence wins.
#pragma once

#include <stddef.h>

// Writes at most size - 1 characters and always terminates. False when the
// result was cut: a cut path names some other file, so a caller that builds
// a path never uses it.
bool Format(char* buf, size_t size, const char* format, ...);

// Removes trailing blanks, double quotes, slashes and backslashes in place;
// "D:\" becomes "D:".
void TrimDirectory(char* dir);

bool IsHexDigit(char c);
// Writes count * 2 lowercase digits and a NUL.
void ToHex(const unsigned char* bytes, size_t count, char* hex);

// A key of a document: absent, or present with a usable value, or present
// with anything else. A malformed key is refused, never skipped.
enum KeyState { KEY_ABSENT, KEY_VALID, KEY_MALFORMED };

// The positive decimal number of at most 18 digits that text begins with
// (64 bits, so that a Unix time or a sequence is read whole after 2038).
KeyState ParsePositive(const char* text, unsigned long long* value);
// The same after key and any blanks or tabs.
KeyState ReadPositive(const char* json, const char* key, unsigned long long* value);

// Copies the string value after key: skips blanks, tabs and double quotes,
// then takes characters up to the next double quote, at most size - 1.
// False (and out untouched) when the key is absent.
bool ReadStringValue(const char* json, const char* key, char* out, size_t size);

// The integer after key and any blanks or tabs, read as the C library's
// atoi reads (white space, one sign, digits up to the first other
// character; no digits read as 0). False when the key is absent or the
// value lies outside 32 bits: such a value means nothing a release can
// compare with, so it counts as no value rather than as some cut number.
bool ReadIntValue(const char* json, const char* key, int* value);
