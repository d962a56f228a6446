// The compact unit's metadata text through the device's parser, as the "metadata" reply delivers it
// (at most 10,000 bytes, cut at its first NUL). The first byte picks the sensor generation, which
// decides whether the letters go to the exposure ranges. Input: that byte, then the text.
#include "legacy/vhdev/VhKestraZyrex3Pan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class Parser : public vexil::CVhKestraZyrex3Pan {
public:
    void run(const uint8_t* p, size_t n)
    {
        m_FPGAVersion = (n > 0 && (p[0] & 1)) ? ZYREX4 : ZYREX3;
        if (n > 0) {
            ++p;
            --n;
        }
        std::vector<char> text(std::min<size_t>(n, METADATA_BYTES - 1) + 1, '\0');
        std::memcpy(text.data(), p, text.size() - 1);
        parseMetadata(text.data());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Parser parser;
    parser.run(data, size);
    return 0;
}
