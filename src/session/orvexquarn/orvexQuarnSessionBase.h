#pragma once
// Common base of the cephalometric flat-panel sessions (live capture, reprocessing, demo, firmware
// upgrade): it owns the unit link and the panel object, answers the host's parameter queries from the
// unit's exposure metadata and the panel, hands images out at any depth, skip and region, writes the
// final image with its orientation letter and prunes the images directory.
//
// Threads of derived sessions are not joined here: the owner unselects a session before deleting it.
#include <memory>
#include <string>
#include <vector>

#include "imgt/imageUtils.h"
#include "session/sessionIF.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::xray::orvex {
class Orvex;
}

namespace vexil::sensor::quarn {
class Quarn;
}

namespace vexil::session::orvexquarn {

class OrvexQuarnSessionBase : public SessionIF {
public:
    using ImageRef = imgt::detail::BaseImageX<false>;
    using ConstImageRef = imgt::detail::BaseImageX<true>;

    // Adopts both objects.
    OrvexQuarnSessionBase(xray::orvex::Orvex* orvex, sensor::quarn::Quarn* quarn);
    // A new unconnected unit link and panel object.
    OrvexQuarnSessionBase();
    // Deletes the panel object, then the unit link.
    ~OrvexQuarnSessionBase() override;

    int sessionId() const override;
    short getD(int tag, double* value) override;
    // capacity counts wide characters including the terminating 0.
    short getS(int tag, wchar_t* buffer, int capacity) override;
    short setD(int tag, double value) override;
    const char* reprcFileTag() const override;
    short getSetParams(short operation, short* table30) override;

    virtual xray::orvex::Orvex& orvex();
    virtual sensor::quarn::Quarn& quarn();
    virtual const xray::orvex::Orvex& orvex() const;
    virtual const sensor::quarn::Quarn& quarn() const;
    virtual int getJpgQuality() const;
    // Inverted into 12 bits with the orientation letter of the metadata, saved in format 1, 4 or 8 (16
    // bits) or 2, 3 or 7 (8 bits): the writer's result and detail; 24 for an empty image, 39 for other
    // formats. image is left as it is.
    virtual short saveFinalImage(const imgt::ImageT2<unsigned short>& image, const char* path, int format,
                                 int quality, int& detail);
    virtual bool isReprcType() const;

    // The endings of every file a capture leaves in the images directory, after "QUARN".
    static void addFileExtensions(std::vector<std::string>& patterns);
    // Keeps the newest [QUARN] TempImageMaxCnt - 1 files of each pattern (and of each temporary file of
    // the preprocessing) in the images directory: 1, or 221.
    static short cleanupTempFiles(std::vector<std::string> patterns);

    // Hands out the region of source that ends x pixels left of its right-hand edge and starts y
    // pixels from its top, every skip-th pixel of every skip-th row, into target from its top-left
    // corner; the rest of target is set to 0. A 16-bit source for an 8-bit target is mapped from its
    // own minimum and maximum onto 0 .. 255. 1, or 39 for a skip below 1; VhException for other pixel
    // types and for an 8-bit source with a 16-bit target.
    short getImageImpl(const ConstImageRef& source, int skip, int x, int y, const ImageRef& target) const;

private:
    std::unique_ptr<xray::orvex::Orvex> m_orvex;
    std::unique_ptr<sensor::quarn::Quarn> m_quarn;
    int m_jpgQuality = 100;
};

} // namespace vexil::session::orvexquarn
