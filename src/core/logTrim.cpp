/*
 * Shortens a log in place: the whole file is read into memory, a starting point just after a line
 * end is chosen, and the tail is written back to the same path. Failing to open the file at first
 * or finding it below the limit is a return code; later failures throw.
 */
#include "core/logTrim.h"
#include "utils/fileUtils.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexil {

namespace {

// Closes the file on early returns and throws. Code that closes by hand must set f to null, or the
// file would be closed twice.
struct FileCloser {
    FILE* f;
    ~FileCloser()
    {
        if (f)
            std::fclose(f);
    }
};

bool isLineEnd(char c) { return c == '\n' || c == '\0'; }

} // namespace

int trimLogFile(const char* path, long long limitBytes)
{
    if (!path)
        return LOG_TRIM_OPEN_FAILED;
    FileCloser in{vexil::utils::openRegularFile(path, "r+b")};
    if (!in.f)
        return LOG_TRIM_OPEN_FAILED;
    if (std::fseek(in.f, 0, SEEK_END) != 0)
        throw std::runtime_error(std::string("cannot seek: ") + path);
    const long long n = std::ftell(in.f);
    if (n < 0)
        throw std::runtime_error(std::string("cannot tell size: ") + path);
    if (n < limitBytes)
        return LOG_TRIM_BELOW_LIMIT;
    std::rewind(in.f);

    std::vector<char> buf(static_cast<size_t>(n));
    const size_t c = n > 0 ? std::fread(buf.data(), 1, buf.size(), in.f) : 0;
    if (std::ferror(in.f))
        throw std::runtime_error(std::string("cannot read: ") + path);
    std::fclose(in.f);
    in.f = nullptr;

    const long long excess = n - limitBytes;
    size_t start = 0;
    bool found = false;
    // The last line end in range wins. With n 10 and limitBytes 6, excess is 4, so indexes 0 to 4
    // are searched; a line end at 4 keeps the 5 bytes from index 5.
    for (size_t i = 0; static_cast<long long>(i) <= excess && i < c; ++i) {
        if (isLineEnd(buf[i])) {
            start = i + 1;
            found = true;
        }
    }
    if (!found) {
        // The oldest line reaches past the excess: drop it whole rather than keep a torn line.
        for (size_t i = excess > 0 ? static_cast<size_t>(excess) + 1 : 0; i < c; ++i) {
            if (isLineEnd(buf[i])) {
                start = i + 1;
                break;
            }
        }
    }

    // Opening with "wb" empties the file, so buf and start must be final by now.
    FileCloser out{std::fopen(path, "wb")};
    if (!out.f)
        throw std::runtime_error(std::string("cannot reopen for writing: ") + path);
    const size_t m = c - start;
    if (m > 0 && std::fwrite(buf.data() + start, 1, m, out.f) != m)
        throw std::runtime_error(std::string("cannot write: ") + path);
    // Buffered bytes may reach the file only at closing, so the result is checked here instead of
    // leaving it to FileCloser.
    const int rc = std::fclose(out.f);
    out.f = nullptr;
    if (rc != 0)
        throw std::runtime_error(std::string("cannot close: ") + path);
    return LOG_TRIM_DONE;
}

} // namespace vexil
