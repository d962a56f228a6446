#pragma once
// The layer-stack sensor: its file-name tag (also the label of the panoramic filter queue's debug
// dumps) and reprocess metadata group, and the post-processing of the raw layers of a stack into
// processed images, one layer at a time or on a pool of workers, with burnt-in layer texts and
// markers.
#include <functional>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc2/preprcSource.h"
#include "preprc2/workerGroup.h"
#include "sensor/sensorIF.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil {
class LogBase;
}

namespace vexil::sensor {
class StackStudy;
}

namespace vexil::sensor::hovland {

class Hovland : public SensorIF {
public:
    Hovland();
    virtual ~Hovland();

    int getState() override { return 0; }
    bool isPrepareDownloadOk() const override { return false; }
    const char* reprcFileTag() const override { return hovlandFileNameTag(); }
    // Group [HOVLAND]: 1, or 16 when "dataver", "serialno" or "swver" is missing or unreadable.
    virtual short readMetadata(const rwini::IniTyped<char>& ini);
    // Replaces the group at the document's end: 1, or 17.
    virtual short writeMetadata(rwini::IniTyped<char>& ini) const;

    // "HOVLAND": the tag of layer-stack files.
    static const char* hovlandFileNameTag() { return "HOVLAND"; }

    std::string serialno;
    std::string swver;
};

// One layer of a study as the panoramic queue builder sees it.
class HovlandPreprcSource : public preprc2::PreprcSource {
public:
    HovlandPreprcSource(StackStudy& study, int layerIdx);

    // The layer's raw image.
    const imgt::ImageT2<unsigned short>& getSrcImage() const override;
    // Union of the layer's raw exposed rectangles.
    imgt::Rect getSrcImageRoi() const override;
    // The layer's processed image.
    imgt::ImageT2<unsigned short>& getTgtImage() override;
    // The raw image's pixel size; 0.127 where it is not set.
    double getPixelMm() const override;
    int getProg() const override;
    // Not when the first horizontal segment is dark; else when the last one is exposed.
    bool isBothTmjSidesExposured() const override;
    std::vector<imgt::Rect> getExposuredRois() const override;

    StackStudy* stackStudy;
    int layerIdx;
};

// Preprocesses the layers its pool hands it. Joins its thread in its destructor.
class HovlandWorker : public preprc2::GenericWorker {
public:
    HovlandWorker(int threadId, int stackIdx, preprc2::WorkerStatusListener& listener, StackStudy& study);
    ~HovlandWorker() override;

    Sptr<preprc2::Worker> createCopy(int threadId, int stackIdx, preprc2::WorkerStatusListener& listener) override;
    // preprocessImage of stackIdx; a failed layer shows its raw pixels. Exceptions are logged and the
    // worker goes on, except a stop request's WorkCancelled.
    void doWork() override;
    StackStudy* getStack() const { return stackStudy; }

private:
    StackStudy* stackStudy;
};

// [HOVLAND] "ThreadsCnt" (0: the CPU count) and the CPU count.
class CpuConfigHovland : public preprc2::CpuConfig {
public:
    int getThreadsMaxCount() const override;
    int getCpuCoreCount() const override;
};

// The layer's raw image through the panoramic filter queue into its processed image, cropped to the
// exposed area, with the layer's depth and angle burnt in when [HOVLAND] "LayerMarks" is on. 1; 24
// for an empty image. Records go to log.
short preprocessImage(StackStudy& study, int layerIdx, LogBase& log);
// The same, asking isStopRequested between filters: preprc2::WorkCancelled when it answers true.
short preprocessImage(StackStudy& study, int layerIdx, LogBase& log, const std::function<bool()>& isStopRequested);
// Every layer on a worker pool; the workers' records go to the process log afterwards. 1; 24
// without layers.
short preprocess(StackStudy& study);

// "<depth>/<angle>", positive values with a "+", at the image's top right.
void burnLayerInfo(imgt::ImageT2<unsigned short>& image, int depth, int angle, LogBase& log);

// The letter L at scale 6, its bottom-right corner 10 pixels inside the image's; 1.
short paintMarker(imgt::ImageT2<unsigned char>& image, unsigned char fg, unsigned char bg);
short paintMarker(imgt::ImageT2<unsigned char>& image, unsigned char fg);
short paintMarker(imgt::ImageT2<unsigned short>& image, unsigned short fg, unsigned short bg);
short paintMarker(imgt::ImageT2<unsigned short>& image, unsigned short fg);
short paintMarkerInv(imgt::ImageT2<unsigned short>& image, unsigned short bg);
template <typename T>
short paintMarkerImpl(imgt::ImageT2<T>& image, T fg, T bg);

// name ends with "_HOVLAND.tif" (case-sensitive).
bool isReprcFilename(const char* name);
// The panoramic queue's dump endings, then "_preprc_src.tif" and "_preprc_done.tif".
void pushFileNameEndsTo(std::vector<std::string>& endings);

} // namespace vexil::sensor::hovland
