#pragma once
// The application's user texts, looked up by key (UI_ and INFO_); an unknown key gives "".
#include <string>

namespace ribbex {

std::string localizedString(const std::string& key);
// The key of a plate size's label by its number as GetIPSize reports it (0 none, 1 .. 5 sizes 0
// .. 4C); null outside.
const char* plateSizeKey(int size);

} // namespace ribbex
