// The line sensor's word stream, with decoder set-ups the devices may report, fed word by word and
// in runs: both must hand out the same whole columns and end in the same state.
#include "sensor/z4/imgStream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

bool sameState(const vexil::sensor::z4::ImgStream& a, const vexil::sensor::z4::ImgStream& b)
{
    if (a.wordCount() != b.wordCount() || a.readState() != b.readState() || a.lastColIdx() != b.lastColIdx() ||
        a.missingCols() != b.missingCols() || a.ring().readPos() != b.ring().readPos() ||
        a.ring().writePos() != b.ring().writePos())
        return false;
    for (int i = 0; i < a.ring().slots(); ++i)
        if (a.ring().at(i) != b.ring().at(i))
            return false;
    char ea[500], eb[500];
    a.printErrs(ea, sizeof ea);
    b.printErrs(eb, sizeof eb);
    for (std::size_t i = 0; i < sizeof ea && ea[i]; ++i)
        if (ea[i] != eb[i])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 0x40000)
        return 0;
    // First bytes: words per column, ring columns, CCD count and the run length.
    const int sensorLen = data[0] % 160;
    const int capColN = data[1] % 4;
    const int ccdCount = data[2] % 6;
    const int chunk = 1 + data[3] % 97;
    std::vector<unsigned short> words;
    for (size_t i = 4; i + 1 < size; i += 2)
        words.push_back(static_cast<unsigned short>(data[i] << 8 | data[i + 1]));

    vexil::sensor::z4::ImgStream one, runs;
    if (one.init(sensorLen, capColN, ccdCount) != 0 || runs.init(sensorLen, capColN, ccdCount) != 0)
        __builtin_trap();
    std::vector<int> byWord, byRun;
    int last = 0;
    for (unsigned short w : words) {
        const int r = one.pushPixel(w);
        if (r < 0)
            __builtin_trap();
        if (r > 0) {
            // A column is handed out only whole, with an index beyond the last one.
            if (r <= last || !one.sensorRow() || one.ring().size() != 0)
                __builtin_trap();
            // Read the whole column: the sanitizer checks that it holds sensorLen words.
            unsigned short acc = 0;
            for (int k = 0; k < one.sensorLen(); ++k)
                acc ^= one.sensorRow()[k];
            volatile unsigned short sink = acc;
            (void)sink;
            last = r;
            byWord.push_back(r);
        }
        if (one.ring().size() > one.ring().capacity())
            __builtin_trap();
    }
    const int n = static_cast<int>(words.size());
    for (int at = 0; at < n;) {
        int used = 0;
        const int len = chunk < n - at ? chunk : n - at;
        const int r = runs.pushPixels(words.data() + at, len, used);
        if (used < 1 || used > len || r < 0)
            __builtin_trap();
        if (r > 0)
            byRun.push_back(r);
        at += used;
    }
    if (byWord != byRun || !sameState(one, runs))
        __builtin_trap();
    return 0;
}
