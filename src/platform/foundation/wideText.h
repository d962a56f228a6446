#pragma once
// Wide strings (UTF-32 wchar_t here) to and from UTF-8, whatever the locale.
#include <string>

namespace plat {

// Code units up to the terminating zero; units that are no code point are dropped.
std::string utf8FromWide(const wchar_t* text);
// Invalid bytes become U+FFFD.
std::wstring wideFromUtf8(const std::string& text);

} // namespace plat
