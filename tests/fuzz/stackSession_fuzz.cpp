// The layer-stack session file as the demo and the reprocessing read it: the stored metadata file
// (scrambled data-ini, the input before its first NUL byte) and the multi-page TIFF of the layers (the
// rest). Loading answers a result code; whatever it read, the host's queries answer from it and its
// final layer is processed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errcodes.h"
#include "fuzzFile.h"
#include "session/recohovland/reprcSys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;
    const auto parts = fuzz::splitAtNul(data, size);
    fuzz::writeFile("s_HOVLAND.dat", parts.first);
    const std::string tif = fuzz::writeFile("s_HOVLAND.tif", parts.second);

    vexil::session::recohovland::ReprcSys sys(0);
    if (sys.loadSession(tif.c_str()) != VEXIL_OK)
        return 0;
    double v = 0;
    for (int tag : {100, 101, 102, 106, 107, 108, 113, 508, 701, 1000, 1019, 1100, 1419})
        sys.getDouble(tag, v);
    wchar_t text[16];
    for (int tag : {111, 400, 402, 500, 1001, 1002})
        sys.getString(tag, text, 16);
    sys.getFinalLayerIdx();
    sys.isMultiLayerResult();
    // The reprocessing of the loaded stack, as VEXIL_reprocess_image runs it.
    sys.preprocessLayer();
    return 0;
}
