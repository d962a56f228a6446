#pragma once
// The SDK's ini functions. Each call loads the file anew (a missing file reads as empty);
// section and key names compare without case. Texts are wide strings, stored as UTF-8.
// Writes replace the file as a whole (a temporary file renamed over it).
#include <cstddef>
#include <string>

// The value, or def, in 8 bits into out (at most outSize - 1 bytes, always terminated).
bool IniReadString(const wchar_t* section, const wchar_t* key, const wchar_t* def, const wchar_t* file, char* out,
                   size_t outSize);
long IniReadLong(const wchar_t* section, const wchar_t* key, const wchar_t* file, long def);
double IniReadDouble(const wchar_t* section, const wchar_t* key, const wchar_t* file, double def);
// The value as a decimal integer; def when the key is missing or holds no number.
int GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int def, const wchar_t* file);
// Set (replacing) and save the whole file; true (a failed save is logged).
bool IniWriteLong(const wchar_t* section, const wchar_t* key, const wchar_t* file, long value);
bool IniWriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file);
// A wide text (a path) as UTF-8.
std::string ToUtf8(const wchar_t* w);
