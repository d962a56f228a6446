// The flat-panel reprocess metadata file on arbitrary bytes: the scrambled data-ini is read into the
// unit's and the panel's metadata and the host's queries answered from it. Only result codes may come
// out. The input is the stored file's bytes (each text byte plus 1).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "session/orvexquarn/orvexQuarnReprc.h"

namespace {

const std::string& stem()
{
    static const std::string s = "/tmp/quarnReprcMetadata_fuzz_" + std::to_string(::getpid()) + "_QUARN";
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dat = stem() + ".dat";
    FILE* f = std::fopen(dat.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    vexil::session::orvexquarn::OrvexQuarnReprc r;
    if (r.loadMetaData((stem() + ".tif").c_str()) == 1) {
        double v = 0;
        for (int tag : {100, 101, 102, 106, 107, 301, 302, 303, 304, 508, 1000, 1004, 1005})
            r.getD(tag, &v);
        wchar_t text[16];
        for (int tag : {110, 111, 120, 400, 402, 500, 1001, 1002})
            r.getS(tag, text, 16);
        short table[30];
        r.getSetParams(2, table);
    }
    std::remove(dat.c_str());
    return 0;
}
