#pragma once
// The common base of the layer-stack systems behind the layer-stack session: the live capture over the
// reconstruction PC (GrabSys), the demo playing a stored stack back (DemoSys) and the reprocessing of a
// stored stack (ReprcSys). It answers the session's parameter queries, decides which layer is the
// final one, turns a layer or the preview into the image the host asks for, writes a chosen layer as
// an output image file, prunes old temporary images, and saves and loads the stack session file.
//
// Stack session file: "<images dir>/<MMDDhhmmss>[_<n>]_<kV>kV_<mA>mA_<ms>ms[_xmask..][_ymask..]_HOVLAND.tif"
// (n from 2 for a later capture of the same second and values), a multi-page 16-bit TIFF of the
// layers' raw images, and the same stem with ".dat": a data-ini
// document ([SESSION], the link's [RECO] [ORVEX] [HOVLAND], the study's [STACK] groups) written with
// every byte plus 1. A plain ".dat.txt" is read in place of a missing ".dat".
#include <memory>
#include <string>

#include "imgt/filter/previewImage.h"
#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/pointt.h"
#include "imgt/size.h"
#include "utils/guarded.h"

namespace vexil::xray::orvex {
class ImagingConfig;
}

namespace vexil::utils {
class Time;
}

namespace vexil::preprc2 {
class OutputImage;
}

namespace vexil::sensor {
class StackStudy;
}

namespace vexil::sensor::reco {
class Reco;
}

namespace vexil::session::recohovland {

// What the layer-stack session asks of a system's capture; results are result codes.
class SysStateIF {
public:
    virtual short start() = 0;
    virtual short stop() = 0;
    virtual short getStatus(int& progress) = 0;

protected:
    ~SysStateIF() = default;
};

// The host's preview settings ([PREPRC] Zyrex4Preview...), read on every call.
class PreviewImageConfig : public imgt::filter::PreviewImage::Config {
public:
    ~PreviewImageConfig() override;
    unsigned short getNoiseLevel() const override;
    double getClipWhite() const override;
    double getClipBlack() const override;
    double getGamma() const override;
};

class BaseSys : public SysStateIF {
public:
    using TargetImage = imgt::detail::BaseImageX<false>;

    enum Outcome : int {
        OUTCOME_NONE = 0,
        OUTCOME_COMPLETED = 1,
        OUTCOME_CANCELLED = 2,
        OUTCOME_FAILED = 3,
    };

    explicit BaseSys(int sysId);
    // With the link the system talks to (a system may also set it later).
    BaseSys(int sysId, std::unique_ptr<sensor::reco::Reco> link);
    BaseSys(const BaseSys&) = delete;
    BaseSys& operator=(const BaseSys&) = delete;
    virtual ~BaseSys();

    virtual void reset();
    // 1019 angle mode, 508 0, else the study's answers over the centre layer (36 when none).
    virtual short getDouble(int tag, double& value);
    // 111 unit software, 500 sensor serial number, else the study's texts. 39 for a null buffer or a
    // length below 1; 35 when the text was cut.
    virtual short getString(int tag, wchar_t* buffer, int length);
    virtual short setString(int tag, const std::string& value);
    virtual short setString(int tag, const std::wstring& value);
    // 700 multi-layer application, 705 single layer = centre; 108, 701, 702 accepted; else 37.
    virtual short setDouble(long tag, double value);
    virtual short getDoneRangeStackIdx(int& first, int& last) = 0;
    virtual short prepareForSaveStackIdx(int stackIdx) = 0;
    // The layer as an output image file of format (1, 4, 8: 12 bits; 2, 3, 7: 8 bits). The request is
    // checked first (24 for a layer not yet complete or empty, 39 for a bad layer or TMJ slice index or
    // format) and an existing file at path is then left as it is; the writers replace it only whole.
    virtual short saveLayer(const std::string& path, int format, int quality, int layerIdx, int sliceIdx,
                            int& sliceCount, int& osError);
    // 2500 x 1274; 127 um, 254 for an autofocus image.
    virtual short inquireImage(imgt::Size& size, int& resolution);
    virtual short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point) = 0;
    virtual int sysId() const;
    virtual short init() = 0;
    virtual short waitUntilStopped() = 0;
    virtual short getFinalErrCode() const = 0;
    virtual Outcome getFinalOutcome() const = 0;
    virtual int getFirstLayerIdx() const;
    // The auto layer, else the centre layer; -1 when neither is known.
    virtual int getFinalLayerIdx() const;
    virtual int getCenterLayerIdx() const = 0;
    virtual int getAutoLayerIdx() const = 0;
    virtual short preprocessFile(const char* path);
    virtual bool isReprc() const;
    virtual bool isAutoLayerUpcoming() const = 0;
    virtual bool isAutofocusImage() const = 0;
    // A capture runs that a refused start left going.
    virtual bool isCaptureUnderWay() const;
    virtual bool isMultiLayerApp() const;
    virtual bool isAutoLayerReqConfigured() const;
    virtual bool isHovlandSinglelayerConfigured() const;
    virtual bool isAutoLayerDoneOrFailed() const = 0;
    virtual bool isMultiLayerResult() const;
    // Keeps the newest [ZYREX2_P] TempImageMaxCnt - 1 files of each "HOVLAND" ending in the images
    // directory: 1, or 221.
    virtual short cleanupTempFiles();
    // src (the caller holds its lock) into the host's target view of 8 or 16 bits: the part of src
    // that ends point.x pixels left of its right edge, every skip-th pixel, right-aligned in the target.
    // 24 for an empty src, 39 for another target type, 116 on an exception.
    virtual short getImageImpl(const imgt::ImageT2<unsigned short>& src, const imgt::PointT<int>& point, int skip,
                               bool finalLayer, const TargetImage& target) const;
    // Reads a stack session file (path ends with ".tif") into the link: 1, 211, 215, 216 or the
    // readers' codes.
    virtual short loadSession(const char* path);
    virtual void setImagingConfig(const xray::orvex::ImagingConfig& config);
    // The link; throws when there is none.
    virtual sensor::reco::Reco& reco();
    virtual const sensor::reco::Reco& reco() const;
    // The link's frame stack.
    virtual sensor::StackStudy& frameStack();
    virtual const sensor::StackStudy& frameStack() const;
    // The layer's processed image, TMJ slices in display order.
    virtual void makeReorderedImage(unsigned long layerIdx, imgt::ImageT2<unsigned short>& out);
    // The layer's reordered image through getImageImpl; 116 when it cannot be made.
    short getLayerImage(unsigned long layerIdx, const imgt::PointT<int>& point, int skip, bool finalLayer,
                        const TargetImage& target);
    // Ends a capture at once, whatever it is doing (unselection, exit, destruction): links closed,
    // threads joined. A lost exposure is logged ERR.
    virtual void shutdown();

    // Writes the stack session file of the current stack under a name no other file has (the path
    // written to savedPath): 1, 219 (the images, or no free name), 217 (the metadata).
    short saveSession(std::string* savedPath = nullptr) const;
    // "AUTOFOCUS" for an autofocus image, else "HOVLAND".
    const char* reprcFileTag() const;
    short validateSaveRequest(int layerIdx, int sliceIdx) const;
    // Null after an ERR record when the format is unknown or the image cannot be built.
    Sptr<preprc2::OutputImage> createOutputImage(int format, int layerIdx, int sliceIdx) const;
    // Mode handed to the link: 3 single-layer application, 2 forced single layer, else 1.
    int layerMode() const;
    // The stack session file's name as the stack gives it: its grab time (else now) to the second and
    // its exposure values. saveSession writes there unless another capture's files have it.
    std::string sessionFilePath() const;

protected:
    // Captures of one second that each get a stack session file name of their own.
    static constexpr int kMaxSessionsPerSecond = 100;

    int m_sysId;
    std::unique_ptr<sensor::reco::Reco> recoLink;
    utils::Guarded<bool> multiLayerApp;
    utils::Guarded<bool> singleLayerIsCenter;

private:
    // The stack's grab time, else now: the stamp of its session file's name.
    utils::Time sessionStamp() const;
    // The n-th capture of the second gets "_<n>" after the stamp (the first none).
    std::string sessionFilePath(const utils::Time& stamp, int n) const;
    // The first such name whose ".dat" is free and whose ".tif" this call creates, empty, so that no
    // other capture takes it; empty when none is free or the folder refuses the file (errno in *err).
    std::string claimSessionFilePath(int* err) const;
};

} // namespace vexil::session::recohovland
