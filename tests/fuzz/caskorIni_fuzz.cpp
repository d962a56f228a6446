// The scanner SDK's "caskor.ini" on arbitrary text: the settings the SDK reads (texts, numbers, the
// calibration guide), the administrator password hash, and a value written back into the file, which
// must then read as written.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzFile.h"
#include "scanner-sdk/adminPassword.h"
#include "scanner-sdk/ini/caskorIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("caskor.ini", data, size);
    const std::wstring file(path.begin(), path.end());
    const wchar_t* ini = file.c_str();

    char text[512];
    for (auto [section, key] : {std::pair{L"NETWORK", L"BROADCAST"}, {L"NETWORK", L"HOST"},
                                {L"SCANNER", L"CONNECTION"}, {L"SCANNER", L"SCANMODE"}}) {
        IniReadString(section, key, L"NULL", ini, text, sizeof text);
        if (strnlen(text, sizeof text) == sizeof text)
            __builtin_trap();
    }
    IniReadString(L"SCANNER", L"SCANMODE", L"LIVE", ini, text, 1);
    for (const wchar_t* key : {L"PORT", L"UDPTRYCOUNT"})
        GetPrivateProfileIntW(L"NETWORK", key, 0, ini);
    for (const wchar_t* key : {L"SKIPCHECKCALIBRATION", L"TIMEOUT"})
        GetPrivateProfileIntW(L"SCANNER", key, 0, ini);
    for (const wchar_t* key : {L"CalMin0", L"CalMax3"})
        IniReadLong(L"Calibration Auto Guide", key, ini, 0);
    IniReadDouble(L"Calibration Step 1", L"Volatge(kVp)", ini, 0);

    // Every derivation of the hash takes its rounds: a check of the largest count allowed takes about
    // a second, so settings above 20000 (the default's) are only parsed by the reader above.
    IniReadString(L"SERVICE", L"ADMINPASSWORD", L"", ini, text, sizeof text);
    const char* rounds = std::strchr(text, '$');
    if (!rounds || std::atol(rounds + 1) <= 20000)
        CheckPasswordHash("fuzz", text);

    IniWriteLong(L"SCANNER", L"FUZZVALUE", ini, 4711);
    if (IniReadLong(L"SCANNER", L"FUZZVALUE", ini, 0) != 4711)
        __builtin_trap();
    return 0;
}
