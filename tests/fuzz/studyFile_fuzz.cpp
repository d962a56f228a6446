// A layer-stack study as stored: the data-ini text (the input before its first NUL byte, group
// "STACK") and the multi-page TIFF of the layer images (the rest). Reading the records throws only the
// ini's std::runtime_error, never makes more than the allowed records, the images come back with one
// of the documented codes, and the host's queries answer from whatever was read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/errcodes.h"
#include "fuzzFile.h"
#include "rwini/iniTyped.h"
#include "sensor/study.h"
#include "sensor/studyAdapter.h"

namespace {

using vexil::sensor::StackStudy;

void query(const vexil::sensor::BasicStudy& study)
{
    const vexil::sensor::StudyAdapter adapter(&study);
    double v = 0;
    for (int id : {100, 101, 102, 106, 107, 108, 113, 400, 402, 508, 1000, 1001, 1002, 1003, 1004, 1005, 1006,
                   1007, 1008, 1010})
        adapter.getDouble(id, v);
    wchar_t text[16];
    for (int id : {400, 402, 1001, 1002})
        for (int capacity : {0, 1, 16})
            adapter.getString(id, text, capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto [ini, images] = fuzz::splitAtNul(data, size);
    vexil::sensor::StudyIni doc(rwini::CaseSensitive);
    std::istringstream text{std::string(ini)};
    StackStudy study;
    vexil::sensor::FlatStudy flat;
    try {
        doc.load(text);
        study.readFrom(doc, "STACK");
        flat.readFrom(doc, "FLAT");
    } catch (const std::runtime_error&) {
    }
    if (study.layers.size() > vexil::sensor::kMaxStudyRecords ||
        study.exposures.size() > vexil::sensor::kMaxStudyRecords ||
        flat.exposures.size() > vexil::sensor::kMaxStudyRecords)
        __builtin_trap();

    const std::string path = fuzz::writeFile("study.tif", images);
    const auto type = (ini.size() % 2) ? vexil::sensor::Processed : vexil::sensor::Raw;
    const short rc = study.readImages(path, type);
    if (rc != VEXIL_OK && rc != VEXIL_FILE_READ_ERROR && rc != VEXIL_NO_IMAGE_DATA && rc != VEXIL_FILE_IMAGE_READ_ERROR)
        __builtin_trap();

    for (std::size_t i = 0; i < study.layers.size(); ++i) {
        study.setYcollimatedRawRois(static_cast<int>(i));
        for (std::size_t s = 0; s <= study.layers[i].rawXrayRanges.size(); ++s)
            study.getSliceExpTimeMs(i, s);
    }
    study.getAutoLayerIdx();
    study.getCenterLayerIdx();
    query(study);
    query(flat);
    return 0;
}
