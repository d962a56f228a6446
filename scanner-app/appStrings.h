#pragma once
// The application's user texts, looked up by key (UI_ and INFO_); an unknown key gives "".
#include <string>

namespace ribbex {

std::string localizedString(const std::string& key);

} // namespace ribbex
