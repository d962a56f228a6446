#pragma once
// The administrator password that guards saving the scanner's parameters. The setting holds a
// salted hash ("pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>", caskor.ini [SERVICE]
// ADMINPASSWORD); its default is the hash of the built-in password. The password is accepted
// in two spellings, all lower case and all upper case: an entry passes when it is one of them
// and its lower-case form hashes to the setting.
#include <string>

// The setting's default value.
extern const char* const kDefaultAdminPasswordHash;

// A setting value for password with the given salt bytes (hex) and rounds.
std::string HashAdminPassword(const std::string& password, const std::string& saltHex, int rounds);
// Whether entry matches the setting value (a malformed setting matches nothing).
bool CheckPasswordHash(const std::string& entry, const std::string& setting);
// Against caskor.ini's setting, or the default when it has none.
bool CheckAdminPassword(const std::string& entry);
