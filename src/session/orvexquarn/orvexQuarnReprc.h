#pragma once
// Reprocessing of a stored cephalometric flat-panel capture. A processed capture leaves a file pair in
// the images directory:
//   <stamp>_<kV>kV_<mA>mA_<ms>ms_QUARN.tif   the calibrated 16-bit image
//   <stamp>_<kV>kV_<mA>mA_<ms>ms_QUARN.dat   its metadata, groups [QUARN] and [ORVEX], as data-ini
//                                            text with 1 added to every byte
// The session reads the metadata, preprocesses the stored image again with the current configuration
// and saves the result as a final image. In raw-frames mode it starts from the capture's
// "..._QUARN_rawframes.tif" or "..._QUARN_framestack.tif" and calibrates the frames first.
//
// Its unit link and panel object are never connected: they carry the stored metadata and the panel's
// calibration maps.
#include <string>

#include "session/orvexquarn/orvexQuarnSessionBase.h"

namespace vexil::session::orvexquarn {

class OrvexQuarnReprc : public OrvexQuarnSessionBase {
public:
    explicit OrvexQuarnReprc(bool rawFrames = false);
    ~OrvexQuarnReprc() override;

    // 1; nothing runs.
    short unselectDev() override;
    // The whole reprocessing of input into output; nothing is written to output on a failure.
    short preprocess(const char* input, const char* output, int format, int quality, int& detail) override;
    bool isReprcType() const override;
    // The unit's imaging configuration and exposure metadata and the panel's serial number, versions,
    // exposure-quality value and frame size from the metadata file of file: 1, 211 for a name that is
    // no reprocess name, 215 when the file does not open, 216 when it does not read.
    virtual short loadMetaData(const char* file);
    // target := the stored metadata's preprocessing of source: 1, or 115.
    virtual short preprocessImage(const imgt::ImageT2<unsigned short>& source,
                                  imgt::ImageT2<unsigned short>& target) const;

    bool isRawFrames() const { return m_rawFrames; }

    // Writes the pair of a processed capture from the panel's calibrated image and the metadata of
    // both objects: 1, 219 the image, 217 the metadata could not be written.
    static short saveReprcFiles(const xray::orvex::Orvex& orvex, const sensor::quarn::Quarn& quarn,
                                const std::string& stamp);
    // The images directory pruned of older capture files: 1, or 16.
    static short cleanupFiles();

private:
    // The calibrated image of a raw-frames file: 1, or the failing step's code.
    short calibrateFrames(const char* input, imgt::ImageT2<unsigned short>& calibrated);

    bool m_rawFrames;
};

} // namespace vexil::session::orvexquarn
