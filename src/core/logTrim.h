#pragma once
// Shared trimming rule of the log files: keep the newest whole lines.

namespace vexil {

// Results of trimLogFile.
enum LogTrimResult {
    LOG_TRIM_DONE = 0,
    LOG_TRIM_OPEN_FAILED = -2,
    LOG_TRIM_BELOW_LIMIT = -3,
};

// Trims the file at path when it holds limitBytes bytes or more: the oldest lines go, the kept content
// starts at a line start and holds all of the newest content. With no line end within the first
// (size - limitBytes + 1) bytes it cuts at the first line end after them; a file without any line end
// there or later is left whole. Throws std::exception on read or write failures.
int trimLogFile(const char* path, long long limitBytes);

} // namespace vexil
