#pragma once
// Counting records in buffered log text (a LogStrStream's stream, a captured log file).
#include <sstream>
#include <string>

namespace vexil::test {

// Lines whose severity column is sev (the 5-character text, "WARN " or "ERR  ") and that hold text.
inline int countLogRecords(const std::string& records, const char* sev, const std::string& text)
{
    std::istringstream in(records);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(std::string(" ") + sev + " ") != std::string::npos && line.find(text) != std::string::npos)
            ++n;
    return n;
}

} // namespace vexil::test
