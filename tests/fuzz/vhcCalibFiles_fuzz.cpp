// The control-box sensor's calibration files: the metadata text from the box as it becomes the
// metadata file and is read back, the line lists, and the gain and dark word files.
//
// Input: byte 0 picks the reader, the rest is the text or the file's bytes.
#include "rwini/iniTyped.h"
#include "vhc/calibFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace vexil::vhc::calib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        const std::string text = metaCalToFileText(bytes);
        if (text.size() < bytes.size() || text.find(";:") != std::string::npos)
            __builtin_trap();
        rwini::IniTyped<char> doc(rwini::CaseSensitive);
        std::istringstream in(text);
        try {
            if (doc.load(in) < 0)
                return 0;
        } catch (const std::exception&) {
            return 0;
        }
        const MetaData m = readMetaData(doc, 1500, 1000);
        m.gainAvg();
        m.borders();
        break;
    }
    case 1: {
        const std::vector<int> lines = parseLineList(bytes);
        if (lines.size() > bytes.size())
            __builtin_trap();
        break;
    }
    default: {
        std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
        if (!f)
            return 0;
        std::vector<unsigned short> words(bytes.size() / 2 + 1);
        const std::size_t n = readWords(f, words.data(), words.size());
        std::fclose(f);
        if (n != bytes.size() / 2)
            __builtin_trap();
        std::vector<unsigned short> gain(n);
        std::vector<unsigned char> bad(n);
        splitGainWords(words.data(), n, gain.data(), bad.data());
        for (std::size_t i = 0; i < n; ++i)
            if (gain[i] > 4095 || bad[i] > 1)
                __builtin_trap();
        const double mean = darkMean(words.data(), n);
        if (!(mean >= 0 && mean <= 4095))
            __builtin_trap();
        if (wordsToBytes(words.data(), n) != bytes.substr(0, 2 * n))
            __builtin_trap();
        break;
    }
    }
    return 0;
}
