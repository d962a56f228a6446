/*
 * Carries the raw layers of a stack through a filter queue into processed images and keeps the raw
 * ones for another run. preprocess hands layer indices to a worker pool; a worker calls
 * preprocessImage, which copies the layer, builds the queue from a source object that reads the
 * study, then filters, crops and may burn in a text. The workers share one StackStudy without a
 * lock here and write to the layer of their own index, so the layer list must not be resized
 * before the pool has joined. Metadata and marker painting stand apart from this path.
 */
#include "sensor/hovland/hovland.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/rect.h"
#include "imgt/utils/utils.h"
#include "preprc/letters.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/queuePanBuilder.h"
#include "rwini/iniTyped.h"
#include "sensor/study.h"
#include "utils/strings.h"
#include "utils/tempPath.h"

// Writes to the log passed in, with the caller's function and line. In a pool worker that is the
// worker's own log, which preprocess copies out after the join.
#define HLOG(log, sev, ...) (log).print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace vexil::sensor::hovland {

namespace {

constexpr const char* GROUP = "HOVLAND";
constexpr ini::IniItemSec<int> THREADS_CNT{"HOVLAND", "ThreadsCnt", 0};
constexpr ini::IniItemSec<bool> LAYER_MARKS{"HOVLAND", "LayerMarks", false};

constexpr double kDefaultPixelUm = 127.0;
constexpr int kMarkerScale = 6;
// In an image 1000 pixels wide the last column is 999, and 1000 - 11 = 989 lies 10 pixels inside
// it.
constexpr int kMarkerInset = 11;
constexpr int kLayerInfoScale = 4;

// Half away from zero, held in the int range; NaN gives 0.
int roundToInt(double v)
{
    if (std::isnan(v))
        return 0;
    const double r = std::round(v);
    // Clamping comes before the cast because converting a double outside the int range is
    // undefined. NaN needs its own test above, since it fails both comparisons.
    if (r <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(r);
}

// Zero gets no sign: 5 gives "+5", 0 gives "0" and -5 gives "-5".
std::string signedText(int v)
{
    return (v > 0 ? "+" : "") + std::to_string(v);
}

StackStudy::Layer& layerOf(StackStudy& study, int idx)
{
    // Tested before the cast, which would turn -1 into a huge unsigned index. An index past the
    // end throws out_of_range from at.
    if (idx < 0)
        throw std::out_of_range("Layer index " + std::to_string(idx) + " out of range.");
    return study.layers.at(static_cast<std::size_t>(idx));
}

} // namespace

// ---- sensor object

Hovland::Hovland() = default;

Hovland::~Hovland() = default;

short Hovland::writeMetadata(rwini::IniTyped<char>& ini) const
{
    try {
        // Dropping the group first clears the keys of an earlier write, so the new group starts
        // empty.
        ini.remGroup(GROUP);
        ini.setGroup(GROUP, rwini::IniTraits<char>::nonStr());
        ini.set(GROUP, "dataver", 1);
        ini.set(GROUP, "serialno", serialno);
        ini.set(GROUP, "swver", swver);
        ini.addBlankLine(GROUP);
    } catch (const std::runtime_error& e) {
        VLOG(LS_ERR, "Failed to write to metadata: %s.", e.what());
        return VEXIL_FILE_WRITE_FAILURE;
    }
    return VEXIL_OK;
}

short Hovland::readMetadata(const rwini::IniTyped<char>& ini)
{
    try {
        const int version = ini.get<int>(GROUP, "dataver");
        // A newer version is only reported; reading goes on with the keys known here.
        if (version > 1)
            VLOG(LS_WARN, "Newer data version found: %d. Expected 1.", version);
        // Assigned one by one: when "swver" fails, serialno already holds the value just read.
        serialno = ini.get<std::string>(GROUP, "serialno");
        swver = ini.get<std::string>(GROUP, "swver");
    } catch (const std::runtime_error& e) {
        VLOG(LS_ERR, "Failed to read from metadata: %s.", e.what());
        return VEXIL_FILE_NOT_OPENED;
    }
    return VEXIL_OK;
}

// ---- preprocessing source

HovlandPreprcSource::HovlandPreprcSource(StackStudy& study, int idx) : stackStudy(&study), layerIdx(idx) {}

const imgt::ImageT2<unsigned short>& HovlandPreprcSource::getSrcImage() const
{
    return layerOf(*stackStudy, layerIdx).rawImage;
}

imgt::Rect HovlandPreprcSource::getSrcImageRoi() const
{
    return imgt::unionOfRects(layerOf(*stackStudy, layerIdx).rawXrayRois);
}

imgt::ImageT2<unsigned short>& HovlandPreprcSource::getTgtImage()
{
    return layerOf(*stackStudy, layerIdx).prcImage;
}

double HovlandPreprcSource::getPixelMm() const
{
    const double mm = getSrcImage().attrib().pixelUm / 1000.0;
    // Compared this way round, NaN also falls to the default. 100 um gives 0.1 mm, 0 gives 0.127
    // mm.
    return mm > 1e-6 ? mm : kDefaultPixelUm / 1000.0;
}

int HovlandPreprcSource::getProg() const
{
    return stackStudy->prog.value;
}

bool HovlandPreprcSource::isBothTmjSidesExposured() const
{
    // A segment the mask does not hold counts as exposed.
    const SegmentMask& mask = stackStudy->segMaskX.value;
    // Only segments 0 and 4 count: either one dark gives false, and an empty mask gives true.
    auto dark = [&mask](std::size_t i) { return i < mask.size() && mask.at(i) != 0; };
    if (dark(0))
        return false;
    return !dark(4);
}

std::vector<imgt::Rect> HovlandPreprcSource::getExposuredRois() const
{
    return layerOf(*stackStudy, layerIdx).rawXrayRois;
}

// ---- one layer

short preprocessImage(StackStudy& study, int layerIdx, LogBase& log)
{
    return preprocessImage(study, layerIdx, log, std::function<bool()>());
}

short preprocessImage(StackStudy& study, int layerIdx, LogBase& log, const std::function<bool()>& isStopRequested)
{
    StackStudy::Layer& layer = layerOf(study, layerIdx);
    study.setYcollimatedRawRois(layerIdx);

    // The processed image is a copy, so that the raw one stays for reprocessing.
    layer.prcImage.clear();
    layer.prcImage = layer.rawImage.cloneView();
    // The pixel size is among the attributes; it is read from the processed image further down, so
    // they must be copied before that.
    layer.rawImage.copyAttributesTo(layer.prcImage);
    imgt::ImageT2<unsigned short>& target = layer.prcImage;
    if (target.isEmpty()) {
        HLOG(log, LS_ERR, "Image to process is empty.");
        return VEXIL_NO_IMAGE_DATA;
    }

    HovlandPreprcSource source(study, layerIdx);
    // The filter settings are looked up under SENSOR_ZYREX2 and the study's program number, so a
    // change to those settings reaches this sensor as well.
    preprc2::QueuePanBuilder builder(
        source,
        Sptr<preprc2::FilterConfigFactory>(new preprc2::FilterConfigIniFactory(preprc2::SENSOR_ZYREX2, source.getProg())),
        &log);
    const Sptr<preprc2::Queue> queue = builder.build();

    imgt::Rect roi = source.getSrcImageRoi();
    // Without exposed rectangles the layer is still processed, with the whole image as its region.
    // The record is an error, but the result stays 1.
    if (layer.rawXrayRois.empty()) {
        HLOG(log, LS_ERR, "No raw-rois given for image: %s.", target.toStr().c_str());
        roi = target.box();
    }
    preprc2::MaskedImage<unsigned short> masked(target, roi);

    const double pixelMm = target.attrib().pixelUm / 1000.0;
    // The negated test also catches NaN. For a size of 0 the queue was already built with the
    // source's 0.127 mm; this gives the processed image the matching 127 um.
    if (!(pixelMm >= 1e-5)) {
        VLOG(LS_NOTE,
             "Invalid pixelsizeMm in input image: %f. Has the image been saved with imageJ? Using default instead.",
             pixelMm);
        target.attrib().pixelUm = kDefaultPixelUm;
    }

    queue->setFrameIdx(layerIdx);
    queue->setTempFileTimeStamp(utils::TempPath::shortTimeStr(study.grabTime.value));
    {
        LogStrStream text;
        text.print(LS_INFO, __func__, __FILE__, __LINE__, "Preprc queue:\n%s", queue->toStr().c_str());
        log.dump(text.stream());
    }

    // An empty function tests false and takes the plain call, whose result is not looked at.
    if (isStopRequested) {
        // A false result is taken as a stop. The throw skips the crop and leaves prcXrayRois as
        // they were, so the processed image may be only partly filtered then.
        if (!queue->process(masked, isStopRequested))
            throw preprc2::WorkCancelled();
    } else {
        queue->process(masked);
    }

    // Crops in place, target being both input and output. The layer text has to come after this,
    // because it is placed from the image's width and a later crop could cut it off.
    layer.prcXrayRois = imgt::utils::cropOuterBorders(target, target, layer.rawXrayRois);
    if (VexilIni::getItem(LAYER_MARKS))
        burnLayerInfo(target, roundToInt(layer.depth.value), roundToInt(layer.angle.value), log);
    return VEXIL_OK;
}

// ---- worker pool

HovlandWorker::HovlandWorker(int tid, int idx, preprc2::WorkerStatusListener& l, StackStudy& study)
    : GenericWorker(tid, idx, l), stackStudy(&study)
{
}

HovlandWorker::~HovlandWorker()
{
    // Needed here rather than in a base destructor: the thread may still be inside doWork, which
    // uses this class's members and virtual functions.
    join();
}

Sptr<preprc2::Worker> HovlandWorker::createCopy(int tid, int idx, preprc2::WorkerStatusListener& l)
{
    // The copy points to the same study, so the study must outlive all workers made from this one.
    return Sptr<preprc2::Worker>(new HovlandWorker(tid, idx, l, *stackStudy));
}

void HovlandWorker::doWork()
{
    try {
        // The callback lets a stop request end the work inside the queue instead of after the
        // whole layer.
        const short r = preprocessImage(*stackStudy, stackIdx, log, [this] { return isStopRequested(); });
        if (r == VEXIL_OK)
            return;
        HLOG(log, LS_ERR, "StackIdx[%d]: thread[%d]: Preprocessing failed, err: %s.", stackIdx, threadId,
             errStr(r));
        // An error code puts the raw pixels in place of the result. After an exception the
        // processed image stays as the throw left it.
        StackStudy::Layer& layer = layerOf(*stackStudy, stackIdx);
        layer.prcImage = layer.rawImage.cloneView();
    } catch (const preprc2::WorkCancelled&) {
        // Passed on so that the stop leaves doWork. This handler must stand before the wider ones,
        // which would swallow it.
        throw;
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Image preprocessing raised exception: %s.", e.what());
    } catch (...) {
        VLOG(LS_FATAL, "Image preprocessing raised exception.");
    }
}

int CpuConfigHovland::getThreadsMaxCount() const
{
    return VexilIni::getItem(THREADS_CNT);
}

int CpuConfigHovland::getCpuCoreCount() const
{
    return Env::getSysInfo().cpuCount;
}

short preprocess(StackStudy& study)
{
    if (study.layers.empty())
        return VEXIL_NO_IMAGE_DATA;
    preprc2::WorkerGroup group;
    preprc2::WorkerStatusListener& listener = group;
    group.setWorkerSeed(new HovlandWorker(0, 0, listener, study));
    group.loadConfig(CpuConfigHovland());
    VLOG(LS_INFO, "Preprocessing: %s", group.printConfig().c_str());
    for (std::size_t i = 0; i < study.layers.size(); ++i)
        group.process(static_cast<int>(i));
    // The logs are read only after the join, when no worker writes to them any more. A failed
    // layer shows up in the logs alone: the function still returns 1.
    group.join();
    std::string records;
    group.printWorkerLogsTo(records);
    LogGlobal::get()->dump(records.data(), static_cast<int>(records.size()));
    VLOG(LS_INFO, "%s", group.printPrcTimes().c_str());
    return VEXIL_OK;
}

// ---- texts, markers and names

void burnLayerInfo(imgt::ImageT2<unsigned short>& image, int depth, int angle, LogBase& log)
{
    // Depth 5 and angle -10 give "+5/-10".
    const std::string text = signedText(depth) + "/" + signedText(angle);
    const imgt::Size size = preprc::letters::calcPaintedSize(text);
    // The measured size is unscaled, hence the factor: a text 40 wide in a 1000-pixel image starts
    // at 1000 - 4 * 40 - 50 = 790.
    const imgt::PointT<int> at(image.w() - kLayerInfoScale * size.w - 50, 30);
    preprc::letters::paintString(text, 0, 4095, kLayerInfoScale, at, image, log);
}

template <typename T>
short paintMarkerImpl(imgt::ImageT2<T>& image, T fg, T bg)
{
    preprc::letters::paintLetter(preprc::letters::ID_L, fg, bg, kMarkerScale,
                                 imgt::PointT<int>(image.w() - kMarkerInset, image.h() - kMarkerInset), image);
    return VEXIL_OK;
}
// The template is declared in the header but defined here, so other sources link against these two
// instantiations. A further pixel type needs its own line.
template short paintMarkerImpl(imgt::ImageT2<unsigned char>&, unsigned char, unsigned char);
template short paintMarkerImpl(imgt::ImageT2<unsigned short>&, unsigned short, unsigned short);

short paintMarker(imgt::ImageT2<unsigned char>& image, unsigned char fg, unsigned char bg)
{
    return paintMarkerImpl<unsigned char>(image, fg, bg);
}

short paintMarker(imgt::ImageT2<unsigned char>& image, unsigned char fg)
{
    return paintMarkerImpl<unsigned char>(image, fg, 0);
}

short paintMarker(imgt::ImageT2<unsigned short>& image, unsigned short fg, unsigned short bg)
{
    return paintMarkerImpl<unsigned short>(image, fg, bg);
}

short paintMarker(imgt::ImageT2<unsigned short>& image, unsigned short fg)
{
    return paintMarkerImpl<unsigned short>(image, fg, 0);
}

short paintMarkerInv(imgt::ImageT2<unsigned short>& image, unsigned short bg)
{
    // The letter itself is drawn with 0, on the given background.
    return paintMarkerImpl<unsigned short>(image, 0, bg);
}

bool isReprcFilename(const char* name)
{
    // Null gives false. "a_HOVLAND.tif" matches; "HOVLAND.tif" lacks the underscore and does not.
    return name && utils::stringEndsWith(name, std::string("_") + Hovland::hovlandFileNameTag() + ".tif");
}

void pushFileNameEndsTo(std::vector<std::string>& endings)
{
    preprc2::QueueBuilder::pushFileNameEndsTo(endings);
    endings.push_back("_preprc_src.tif");
    endings.push_back("_preprc_done.tif");
}

} // namespace vexil::sensor::hovland
