/*
 * Reads and writes single values in ini files through SimpleIni, converting wide names and texts
 * to UTF-8. Each call parses the file into a fresh document; a write then sets one key and saves
 * everything it has loaded. Writes to the same file must therefore not overlap, or the later save
 * drops the earlier change.
 */
#include "scanner-sdk/ini/caskorIni.h"

#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/tempFile.h"

#include "platform/foundation/wideText.h"

#include <SimpleIni.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// wchar_t is UTF-32 here; UTF-8 on disk, whatever the locale.
std::string ToUtf8(const wchar_t* w)
{
    return plat::utf8FromWide(w);
}

namespace {

void load(CSimpleIniA& ini, const wchar_t* file)
{
    // Has to come before LoadFile, which otherwise reads the bytes in the locale's encoding.
    ini.SetUnicode(true);
    ini.LoadFile(ToUtf8(file).c_str()); // a missing file leaves the document empty
}

// The raw value, or null when the key is missing.
const char* value(CSimpleIniA& ini, const wchar_t* section, const wchar_t* key)
{
    return ini.GetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), nullptr);
}

bool save(CSimpleIniA& ini, const wchar_t* file)
{
    const std::string path = ToUtf8(file);
    TTempFile tmp(path.c_str());
    // false leaves out the byte order mark. When SaveFile fails, commit is not called and the old
    // file stays in place.
    if (ini.SaveFile(tmp.path(), false) < 0 || !tmp.commit()) {
        dbgLog("ini: cannot write %s", path.c_str());
        return false;
    }
    return true;
}

} // namespace

bool IniReadString(const wchar_t* section, const wchar_t* key, const wchar_t* def, const wchar_t* file, char* out,
                   size_t outSize)
{
    CSimpleIniA ini;
    load(ini, file);
    const char* v = value(ini, section, key);
    // def stands in for a missing key only; a key with an empty value gives an empty text.
    const std::string s = v ? std::string(v) : ToUtf8(def);
    if (out && outSize) {
        // The cut counts bytes, not characters: a buffer of 64 takes up to 63 bytes of UTF-8.
        const size_t n = std::min(s.size(), outSize - 1);
        std::memcpy(out, s.data(), n);
        out[n] = '\0';
    }
    return true;
}

long IniReadLong(const wchar_t* section, const wchar_t* key, const wchar_t* file, long def)
{
    CSimpleIniA ini;
    load(ini, file);
    return ini.GetLongValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), def);
}

double IniReadDouble(const wchar_t* section, const wchar_t* key, const wchar_t* file, double def)
{
    CSimpleIniA ini;
    load(ini, file);
    return ini.GetDoubleValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), def);
}

int GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int def, const wchar_t* file)
{
    CSimpleIniA ini;
    load(ini, file);
    const char* v = value(ini, section, key);
    if (!v)
        return def;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // Text after the digits is accepted, so "8383 x" gives 8383. A number outside int gives def
    // and is not clamped.
    if (end == v || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
        return def;
    return static_cast<int>(n);
}

bool IniWriteLong(const wchar_t* section, const wchar_t* key, const wchar_t* file, long value)
{
    CSimpleIniA ini;
    load(ini, file);
    ini.SetLongValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), value);
    save(ini, file);
    return true;
}

bool IniWriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file)
{
    CSimpleIniA ini;
    load(ini, file);
    ini.SetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), ToUtf8(value).c_str());
    save(ini, file);
    return true;
}
