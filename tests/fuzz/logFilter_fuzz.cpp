// The log reader behind VEXILVH_filter_logfile: a log file of any bytes cut into records (a line that
// starts with a time stamp begins one, every other line continues it) and copied by category or
// severity. Only the filter's codes may come out, and the copy holds no record the log did not have.
//
// Input: byte 0 the severity (1..9, others none), byte 1 the categories shown, byte 2 those hidden, the
// rest the log file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "core/errcodes.h"
#include "core/logFilter.h"
#include "fuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const vexil::LogSeverity sev = vexil::getLogSeverity(data[0] % 11);
    const int show = data[1] & 0x3F;
    const int hide = data[2] & 0x3F;
    const std::string log = fuzz::writeFile("vexil.log", data + 3, size - 3);
    const std::string out = fuzz::folder() + "/filtered.log";
    for (const bool withHeader : {true, false}) {
        const short rc = vexil::filterLogRecords(log.c_str(), out.c_str(), sev, show, hide, withHeader);
        if (rc != VEXIL_OK && rc != VEXIL_FILE_OPEN_ERROR && rc != VEXIL_FILE_READ_ERROR)
            __builtin_trap();
        if (rc != VEXIL_OK || withHeader)
            continue;
        // Without the header the copy is a selection of the log's records: never longer than the log
        // with a line end for each of its lines.
        std::ifstream in(out, std::ios::binary);
        const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t lines = 1;
        for (std::size_t i = 3; i < size; ++i)
            lines += data[i] == '\n' || data[i] == '\r';
        if (copy.size() > size - 3 + 2 * lines)
            __builtin_trap();
    }
    return 0;
}
