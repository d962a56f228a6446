#pragma once
// The per-workstation map files of the configuration directory ("DallowEthernetConfig.txt",
// "WendaEthernetConfig.txt"): one "<workstation>=<value>" line per workstation.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace vexil::vhc {

// Characters kept of a line; the rest of a longer line is dropped before it is split.
constexpr std::size_t MAP_LINE_MAX = 1024;

// Reads the file byte by byte into lines (CR or LF ends a line, the end of the file the last one),
// skips empty lines and lines without '=', splits each at its first '=' and stops at the first line
// whose key accept() takes: true with its key and value.
bool findMapEntry(std::FILE* file, const std::function<bool(const std::string& key)>& accept, std::string& key,
                  std::string& value);

// The value as the log shows it: a password after the first '/' hidden.
std::string maskPassword(const std::string& value);

} // namespace vexil::vhc
