/*
 * Copies a log record by record, where a record is a timestamped line plus the lines after it up
 * to the next timestamped one. getLine supplies normalised lines, and its empty string is the end
 * signal every loop here depends on. filterLogRecords skips to the first record, gathers each one
 * whole and hands it to emit, which reads severity and category from fixed columns of the first
 * line. A category decision from the masks goes before the severity limit.
 */
#include "core/logFilter.h"

#include <filesystem>
#include <fstream>
#include <istream>
#include <string>
#include <system_error>

#include "core/env.h"
#include "core/errcodes.h"
#include "utils/fileUtils.h"

namespace vexil {


namespace {

// One line with "\n" appended; CR LF pairs and blank lines are swallowed. Empty when the input is done.
std::string getLine(std::istream& in)
{
    std::string line;
    for (;;) {
        const int ch = in.get();
        if (ch == std::char_traits<char>::eof())
            break;
        // For "a\r\n\r\nb" each line end that is followed by another is skipped, so only the last
        // one ends "a" and no blank line comes out.
        if (ch == '\r' || ch == '\n') {
            const int nx = in.peek();
            if (nx == '\r' || nx == '\n')
                continue;
            // Blank lines before the first text must not read as the end of the input.
            if (line.empty() && nx != std::char_traits<char>::eof())
                continue;
            break;
        }
        line.push_back(static_cast<char>(ch));
    }
    // Text always gets a line end, even a last line that had none, so only the end of input gives
    // an empty string.
    if (!line.empty())
        line += Env::getEOL();
    return line;
}

bool isTimestampStart(const std::string& s)
{
    // Fits "Mon 2024.01.02 10:20:30 X": only the separators are tested, not the digits. A length
    // above 24 also keeps the severity column at 24 within the string.
    return s.size() > 24 && s[3] == ' ' && s[14] == ' ' && s[23] == ' ' && s[8] == '.' && s[11] == '.' &&
           s[17] == ':' && s[20] == ':';
}

// Same device and inode, whatever the names (links, relative paths).
bool sameFile(const char* a, const char* b)
{
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

} // namespace

short filterLogRecords(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask,
                       bool withHeader)
{
    enum Decision { UNDECIDED, SHOW, HIDE };
    Decision decided[6];
    bool anyDecided = false;
    for (int c = 0; c < 6; ++c) {
        // With showMask 1 and hideMask 3, category 0 is shown and category 1 hidden; the other
        // four stay undecided and fall to the severity test.
        decided[c] = (showMask & (1 << c)) ? SHOW : (hideMask & (1 << c)) ? HIDE : UNDECIDED;
        anyDecided = anyDecided || decided[c] != UNDECIDED;
    }

    if (!logPath || !outPath)
        return VEXIL_FILE_OPEN_ERROR;
    // Opening the output truncates it: naming the input itself would destroy the log before it is read.
    if (sameFile(logPath, outPath))
        return VEXIL_FILE_OPEN_ERROR;
    utils::RegularFileStream in(logPath);
    if (!in)
        return VEXIL_FILE_OPEN_ERROR;
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out)
        return VEXIL_FILE_OPEN_ERROR;

    std::string line;
    // Text ahead of the first record is dropped. The output is already open here, so a log without
    // records leaves it empty.
    do {
        line = getLine(in);
        if (line.empty())
            return VEXIL_FILE_READ_ERROR;
    } while (!isTimestampStart(line));

    const std::string stars(45, '*');
    std::string header = stars + "\n";
    header += "DO NOT send this along with any error report!\n";
    header += "\n";
    header += "This is filtered version of vexil.log -file.\n";
    header += "For troubleshooting the full version is always required.\n";
    header += std::string("sevMax: ") + toStr(sevMax) + " (" + std::to_string(static_cast<int>(sevMax)) + ").\n";
    if (anyDecided) {
        for (int c = 0; c < 6; ++c) {
            if (c > 0)
                header += ", ";
            header += toStr(static_cast<LogCategory>(c));
            header += decided[c] == SHOW ? ": show" : ": hide";
        }
        header += "\n";
    }
    header += stars + "\n";
    if (withHeader)
        out << header << "\n\n";

    static const LogSeverity sevs[] = {LS_FATAL, LS_ERR, LS_WARN, LS_NOTE, LS_INFO, LS_TRACE, LS_DEV};
    auto emit = [&](const std::string& rec) {
        int sev = 0;
        if (rec.size() >= 24) {
            for (LogSeverity s : sevs) {
                // The five characters from column 24 must equal the whole name. Without a match
                // sev stays 0, which passes for any sevMax of 0 or more.
                if (rec.compare(24, 5, toStr(s)) == 0) {
                    sev = s;
                    break;
                }
            }
        }
        int cat = -1;
        if (rec.size() > 30) {
            // Category 0 is recognised by a dash alone; the others need their full name in the six
            // columns from 30.
            if (rec[30] == '-') {
                cat = 0;
            } else {
                for (int c = 1; c <= 5; ++c) {
                    if (rec.compare(30, 6, toStr(static_cast<LogCategory>(c))) == 0) {
                        cat = c;
                        break;
                    }
                }
            }
        }
        bool keep;
        if (cat >= 0 && decided[cat] != UNDECIDED)
            keep = decided[cat] == SHOW;
        else
            keep = sev <= static_cast<int>(sevMax);
        if (keep)
            out << rec;
    };

    std::string rec = line;
    for (;;) {
        line = getLine(in);
        // A record is complete only once the next one starts or the input ends, so the last record
        // is written on the empty line.
        if (line.empty() || isTimestampStart(line)) {
            emit(rec);
            if (line.empty())
                break;
            rec = line;
        } else {
            rec += line;
        }
    }
    if (withHeader)
        out << "\n\n" << header;
    return VEXIL_OK;
}

} // namespace vexil
