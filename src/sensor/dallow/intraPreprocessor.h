#pragma once
// Turns one corrected intraoral image into the image the host receives: masks the sensor's corners,
// fills them for the multi-scale filters, runs the [DALLOW] filter queue on the sensor surface, paints
// the corners with 4095, bins 2 x 2 when asked, rotates by 180 degrees and draws a two-tone triangle
// as orientation mark. The image is changed in place.
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc2/queueBuilder.h"
#include "utils/guarded.h"

namespace vexil {
class LogBase;
}

namespace vexil::sensor::dallow {

class DataGetterFacade;

// The intraoral queue: [guided "Denoise"], [median], then with DICE2 the forced logarithm, DICE2 and
// the autolevel-DICE filter; otherwise [logarithm], [autolevel], [DICE2 or DICE 1b], [S-curve]; last
// [scale], clipping its ends unless autolevel runs. Bracketed filters follow their configuration.
// build appends to the same queue on every call: use a fresh builder per image.
class QueueIntraBuilder : public preprc2::QueueBuilder {
public:
    // Creators pass FilterConfigIniFactory(SENSOR_DALLOW, 0).
    QueueIntraBuilder(Sptr<preprc2::FilterConfigFactory> factory, LogBase* log);
    ~QueueIntraBuilder() override;

    Sptr<preprc2::Queue> build() override;
    // The DICE or the DICE2 configuration is enabled.
    virtual bool isDiceEnabled() const;

    void setupLogFilter(ForceKind kind);
    // DICE2 if enabled, else DICE 1b if enabled, limited to diceRoi.
    void setupDiceFilter();
    // The S-curve measured in scurveRoi and applied to diceRoi.
    void setupScurveFiltering(ForceKind kind);

    imgt::Rect scurveRoi{0, 0, 0, 0};
    imgt::Rect diceRoi{0, 0, 0, 0};
};

class IntraPreprocessor {
public:
    explicit IntraPreprocessor(Sptr<QueueIntraBuilder> builder);
    IntraPreprocessor(const IntraPreprocessor&) = delete;
    IntraPreprocessor& operator=(const IntraPreprocessor&) = delete;
    virtual ~IntraPreprocessor();

    // 1, the validation's 24 or 39 (image untouched), or 116 after a FATAL record when a step throws
    // (the image may then be partly processed).
    short process(DataGetterFacade& data);

    // 24 for an empty image, 39 unless its pixel maximum is 12 bits; an unset pixel size becomes 15 um.
    virtual short validateInputImage(imgt::ImageT2<unsigned short>& image) const;
    virtual void applyFilters(DataGetterFacade& data, imgt::ImageT2<unsigned char>& eroded);
    virtual void binnImage(imgt::ImageT2<unsigned short>& image);
    virtual void rotateImage(imgt::ImageT2<unsigned short>& image);
    // Triangles with legs of 32 / binning and about half that in the top-right corner.
    virtual void drawOrientationMark(imgt::ImageT2<unsigned short>& image, int binning);
    virtual Sptr<preprc2::Queue> makeQueue(DataGetterFacade& data) const;
    // 1 on the sensor surface, 0 in the corner areas.
    virtual void generateMaskForImage(const imgt::ImageT2<unsigned short>& image, const DataGetterFacade& data,
                                      imgt::ImageT2<unsigned char>& mask) const;
    // The mask without a six-pixel frame and with its corner areas widened by five pixels.
    virtual void erodeMask(const imgt::ImageT2<unsigned char>& mask, imgt::ImageT2<unsigned char>& eroded) const;
    virtual void extrapolateCorners(imgt::ImageT2<unsigned short>& image,
                                    const imgt::ImageT2<unsigned char>& mask) const;
    virtual void paintCorners(imgt::ImageT2<unsigned short>& image, const imgt::ImageT2<unsigned char>& mask);
    virtual bool isDiceEnabled() const;

    // The whole image; a big sensor's at most 2100 pixels wide.
    imgt::Rect getScurveRoi(const DataGetterFacade& data) const;

    // Null: messages are discarded and the queue is not printed.
    LogBase* log = nullptr;

private:
    LogBase& logger() const;

    Sptr<QueueIntraBuilder> builder;
    Sptr<preprc2::Queue> queue;
};

} // namespace vexil::sensor::dallow
