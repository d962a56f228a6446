#pragma once
// Filtered copy of a log file, shared by the process log and the logger family.
#include "core/LogFile.h"

namespace vexil {

// Copies the records of logPath to outPath, kept by category (showMask/hideMask bits, show wins) or
// else by severity (<= sevMax). withHeader frames the records with the warning header.
// Returns 1, 212 when a file cannot be opened or the output is the input itself, 213 when the input
// holds no record.
short filterLogRecords(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask,
                       bool withHeader);

} // namespace vexil
