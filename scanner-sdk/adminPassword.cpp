/*
 * Makes and checks salted PBKDF2 hashes in the form prefix, rounds, salt and hash, parted by "$".
 * CheckAdminPassword reads the setting and hands it to CheckPasswordHash, which splits it, derives
 * a hash from the lower-case entry with the stored salt and rounds, and compares the two. A
 * setting that is present but malformed refuses each entry instead of falling back to the default.
 */
#include "scanner-sdk/adminPassword.h"

#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/sdkResources.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <vector>

const char* const kDefaultAdminPasswordHash =
    "pbkdf2-sha256$20000$5e42a69bdd7b452aa90200936819d7a3$"
    "79549305aea301c08fe1922b5d08460859716a454ad5d2276d862051db54d243";

namespace {

constexpr int kMaxRounds = 1000000; // a setting cannot make each check take minutes

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Empty text, an odd length or a character that is not a hex digit fails; "5e" becomes 5 * 16 + 14
// = 94. After a failure out may hold the bytes read so far.
bool fromHex(const std::string& hex, std::vector<unsigned char>& out)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

std::string toHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool derive(const std::string& password, const std::vector<unsigned char>& salt, int rounds, unsigned char* out, size_t n)
{
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), rounds,
                             EVP_sha256(), int(n), out) == 1;
}

std::string caseMapped(std::string s, int (*map)(int))
{
    // The cast to unsigned char is needed because the C case functions are undefined for negative
    // values other than EOF.
    for (char& c : s)
        c = static_cast<char>(map(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The password is hashed as given, so pass its lower-case form: CheckPasswordHash derives from
// that form only. Rounds out of range or a bad salt give an empty string.
std::string HashAdminPassword(const std::string& password, const std::string& saltHex, int rounds)
{
    std::vector<unsigned char> salt;
    unsigned char hash[32];
    if (rounds < 1 || rounds > kMaxRounds || !fromHex(saltHex, salt) || !derive(password, salt, rounds, hash, sizeof hash))
        return {};
    return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + saltHex + "$" + toHex(hash, sizeof hash);
}

bool CheckPasswordHash(const std::string& entry, const std::string& setting)
{
    const std::string lower = caseMapped(entry, std::tolower);
    if (entry.empty() || (entry != lower && entry != caseMapped(entry, std::toupper)))
        return false; // only the all-lower and all-upper spellings
    // pbkdf2-sha256$rounds$salt$hash
    const std::string prefix = "pbkdf2-sha256$";
    if (setting.compare(0, prefix.size(), prefix) != 0)
        return false;
    // In the default setting a is 14, b is 19 and c is 52.
    const size_t a = prefix.size();
    const size_t b = setting.find('$', a);
    const size_t c = b == std::string::npos ? b : setting.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    char* end = nullptr;
    const long rounds = std::strtol(setting.c_str() + a, &end, 10);
    std::vector<unsigned char> salt, expected;
    // The number must end exactly at the second "$", so "20000x" is refused. The limit of 64 keeps
    // the derived bytes within got, and fromHex refuses an empty hash, which would otherwise
    // compare as equal.
    if (end != setting.c_str() + b || rounds < 1 || rounds > kMaxRounds || !fromHex(setting.substr(b + 1, c - b - 1), salt) ||
        !fromHex(setting.substr(c + 1), expected) || expected.size() > 64)
        return false;
    unsigned char got[64];
    if (!derive(lower, salt, int(rounds), got, expected.size()))
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(got, expected.data(), expected.size()) == 0;
}

bool CheckAdminPassword(const std::string& entry)
{
    char setting[512] = {};
    const std::wstring ini = CaskorIniFile();
    IniReadString(L"SERVICE", L"ADMINPASSWORD", L"", ini.c_str(), setting, sizeof setting);
    return CheckPasswordHash(entry, setting[0] ? setting : kDefaultAdminPasswordHash);
}
