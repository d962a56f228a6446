/*
 * Turns a corrected 12-bit intraoral image into the finished picture, in place.
 * IntraPreprocessor::process checks the image, has the builder assemble a filter queue, and makes
 * two masks: the painted one marks the sensor's corners, the eroded one limits the filters. It
 * then runs the queue, whitens the corners, bins if asked, rotates and draws the orientation mark.
 * The builder holds the two regions that its filters receive, so they must be set before build.
 * Everything works on the image owned by the data facade, which an exception midway leaves partly
 * processed.
 */
#include "sensor/dallow/intraPreprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "imgt/cv/opencv/morphology.h"
#include "imgt/filter/extrapolator.h"
#include "imgt/histogram.h"
#include "imgt/imageUtils.h"
#include "imgt/masked.h"
#include "imgt/formatter.h"
#include "imgt/utils/utils.h"
#include "preprc2/dice1bFilter.h"
#include "preprc2/dice1Config.h"
#include "preprc2/dice2Config.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/scurveFilter.h"
#include "sensor/dallow/cameraVersion.h"
#include "sensor/dallow/datasetFile.h"
#include "utils/time.h"

// A macro rather than a function, so that __func__ and __LINE__ name the place of the call. It
// works only where logger() can be called, that is, inside the class's members.
#define PLOG(sev, ...) logger().print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::sensor::dallow {

namespace {

using U16 = unsigned short;
using U8 = unsigned char;

constexpr U16 kPixelMax = 4095;
constexpr int kPixelBits = 12;
constexpr double kDefaultPixelUm = 15.0;
constexpr int kBigSensorScurveWidth = 2100;
constexpr unsigned short kLogShift = 20;
constexpr int kErodeSize = 3;
constexpr int kErodeIterations = 5;
constexpr int kMarkLeg = 32;
// A histogram range this narrow or narrower gets the fixed mark colours.
constexpr int kFlatRange = 999;
constexpr U16 kFlatLow = 1500;
constexpr U16 kFlatHigh = 2500;

} // namespace

QueueIntraBuilder::QueueIntraBuilder(Sptr<preprc2::FilterConfigFactory> factory, LogBase* log)
    : QueueBuilder(std::move(factory), log)
{
}

QueueIntraBuilder::~QueueIntraBuilder() = default;

// The order of the add calls differs by branch: with dice 2 enabled the log filter is forced and
// autolevel follows the dice filter; otherwise autolevel comes before it and the S-curve comes
// last. The builder keeps its own pointer to the queue it returns.
Sptr<preprc2::Queue> QueueIntraBuilder::build()
{
    queue();
    m_queue->setIntermediateMaxValue(kPixelMax);
    m_queue->setResultMaxValue(kPixelMax);
    const bool dice2 = m_configFactory->getDice2Config()->getEnabled();
    const bool autolevel = m_configFactory->getAutolevConfig()->getEnabled();
    addGuidedFilter();
    addMedianFilter();
    if (dice2) {
        setupLogFilter(FORCED);
        setupDiceFilter();
        addAutolevelDiceFilter();
    } else {
        setupLogFilter(IF_ENABLED);
        addAutolevelFilter();
        setupDiceFilter();
        setupScurveFiltering(IF_ENABLED);
    }
    addClipEnds(!autolevel);
    m_queue->setDumpTag("DALLOW");
    return m_queue;
}

bool QueueIntraBuilder::isDiceEnabled() const
{
    const Sptr<preprc2::Dice1Config> dice1 = m_configFactory->getDice1Config();
    const Sptr<preprc2::Dice2Config> dice2 = m_configFactory->getDice2Config();
    return dice1->getEnabled() || dice2->getEnabled();
}

void QueueIntraBuilder::setupLogFilter(ForceKind kind)
{
    addLogFilter(kLogShift, kind);
}

void QueueIntraBuilder::setupDiceFilter()
{
    // Dice 2 takes precedence: the dice 1b filter is requested only when no dice 2 filter comes
    // back, so at most one of them gets the region.
    if (const Sptr<preprc2::Dice2Filter> f = addDice2Filter()) {
        f->setRoi(diceRoi);
        return;
    }
    if (const Sptr<preprc2::Dice1bFilter> f = addDice1bFilter())
        f->setRoi(diceRoi);
}

void QueueIntraBuilder::setupScurveFiltering(ForceKind kind)
{
    const Sptr<preprc2::ScurveFilter> f = addScurveFilter(kind);
    if (!f || !f->getEnabled())
        return;
    preprc2::ScurveTask task;
    // Source and target may differ: on a big sensor with an image 2400 wide, the source region is
    // 2100 columns wide and the target the full 2400.
    task.srcRoi = {scurveRoi};
    task.tgtRoi = {diceRoi};
    f->setTask(task);
}

IntraPreprocessor::IntraPreprocessor(Sptr<QueueIntraBuilder> b) : builder(std::move(b)) {}

// Members go in reverse order: the queue before the builder.
IntraPreprocessor::~IntraPreprocessor() = default;

LogBase& IntraPreprocessor::logger() const
{
    return log ? *log : *LogMock::get();
}

short IntraPreprocessor::process(DataGetterFacade& data)
{
    imgt::ImageT2<U16>& image = data.getImage();
    const short rc = validateInputImage(image);
    if (rc != VEXIL_OK) {
        PLOG(LS_ERR, "Failed to validate, err: %s.", errStr(rc));
        return rc;
    }
    try {
        const utils::Time start(utils::Time::now);
        queue = makeQueue(data);
        imgt::ImageT2<U8> mask;
        imgt::ImageT2<U8> eroded;
        generateMaskForImage(image, data, mask);
        erodeMask(mask, eroded);
        // Must precede the filters, since it fills the corner pixels they would otherwise meet as
        // they came from the sensor; paintCorners overwrites that filling afterwards.
        if (isDiceEnabled())
            extrapolateCorners(image, mask);
        applyFilters(data, eroded);
        // Has to run before binning and rotation, because the mask has the size and orientation of
        // the unbinned, unrotated image.
        paintCorners(image, mask);
        // Only 1 and 2 come from devices and datasets; anything else is taken as no binning.
        int binning = 1;
        // Each setting above 1 gets the same single halving pass; 0 and negative values leave the
        // image as it is.
        if (data.getBinning() > 1) {
            binnImage(image);
            binning = 2;
        }
        rotateImage(image);
        drawOrientationMark(image, binning);
        PLOG(LS_TRACE, "Preprc done. %d ms.", utils::Time::elapsedSinceMs(start));
    } catch (const std::exception& e) {
        PLOG(LS_FATAL, "Exception: %s.", e.what());
        return VEXIL_INTERNAL_ERROR;
    }
    return VEXIL_OK;
}

short IntraPreprocessor::validateInputImage(imgt::ImageT2<U16>& image) const
{
    if (image.isEmpty()) {
        PLOG(LS_ERR, "Empty image.");
        return VEXIL_NO_IMAGE_DATA;
    }
    const int bits = image.pixelBitness();
    if (bits != kPixelBits) {
        PLOG(LS_ERR, "Image depth: %d != 12.", bits);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Not a pure check: the default is stored in the caller's image, and must be there before
    // binnImage doubles it, 15 to 30.
    if (image.attrib().pixelUm == 0) {
        PLOG(LS_NOTE, "Input image pixelsize not set, assuming 15um.");
        image.attrib().pixelUm = kDefaultPixelUm;
    }
    return VEXIL_OK;
}

Sptr<preprc2::Queue> IntraPreprocessor::makeQueue(DataGetterFacade& data) const
{
    // Though this method is const, it changes the builder, so anyone sharing that builder sees the
    // new regions.
    builder->scurveRoi = getScurveRoi(data);
    const imgt::ImageT2<U16>& image = data.getImage();
    builder->diceRoi = imgt::Rect(0, 0, image.w(), image.h());
    return builder->build();
}

imgt::Rect IntraPreprocessor::getScurveRoi(const DataGetterFacade& data) const
{
    const imgt::ImageT2<U16>& image = data.getImage();
    int w = image.w();
    if (data.getCameraVersion().isBigSensor())
        w = std::min(w, kBigSensorScurveWidth);
    return imgt::Rect(0, 0, w, image.h());
}

void IntraPreprocessor::generateMaskForImage(const imgt::ImageT2<U16>& image, const DataGetterFacade& data,
                                             imgt::ImageT2<U8>& mask) const
{
    mask = imgt::ImageT2<U8>(static_cast<unsigned long>(image.w()), static_cast<unsigned long>(image.h()),
                             imgt::InitValue<U8>(1, true));
    // Ones mean sensitive surface, zeros the corners. The rounding flag needs a version of two
    // characters or more; with a shorter one its exception ends process with an internal error.
    const CameraVersion cv = data.getCameraVersion();
    CornerPainter().withRoundCorners(cv.isRoundCorners()).withSensorType(cv.getSensorType()).paintCorners(mask, 0);
}

void IntraPreprocessor::erodeMask(const imgt::ImageT2<U8>& mask, imgt::ImageT2<U8>& eroded) const
{
    eroded = mask.cloneView();
    // Zeroing the outline first makes the erosion work inward from the image's edges as well as
    // from the corners. Each pass of size 3 moves the border by one pixel, so five passes add 5.
    // The original mask is kept apart because paintCorners must not whiten this margin.
    imgt::drawBox(eroded, imgt::Rect(0, 0, eroded.w(), eroded.h()), U8(0));
    imgt::cv::filterErode(eroded, eroded, kErodeSize, kErodeIterations);
}

void IntraPreprocessor::extrapolateCorners(imgt::ImageT2<U16>& image, const imgt::ImageT2<U8>& mask) const
{
    const utils::Time start(utils::Time::now);
    // By reference, because iwm is dropped at the end of this method and the result has to be in
    // image.
    imgt::ImageWithMask<U16, U8> iwm(image, mask, 0, imgt::ByReference);
    imgt::filter::Extrapolator<U16, U8>()(iwm);
    PLOG(LS_TRACE, "Extrapolate done. %d ms.", utils::Time::elapsedSinceMs(start));
}

void IntraPreprocessor::applyFilters(DataGetterFacade& data, imgt::ImageT2<U8>& eroded)
{
    // Tests the pointer itself, so the queue's description is composed only when a real log will
    // take it.
    if (log) {
        LogStrStream block;
        block.print(LS_INFO, __func__, __FILE__, __LINE__, LC_PREPRC, "Preprc queue:");
        block.stream() << *queue;
        log->dump(block.stream());
    }
    imgt::ImageT2<U16>& image = data.getImage();
    preprc2::MaskedImage<U16> masked(image, imgt::Rect(0, 0, image.w(), image.h()));
    masked.mask = eroded;
    queue->process(masked);
}

void IntraPreprocessor::paintCorners(imgt::ImageT2<U16>& image, const imgt::ImageT2<U8>& mask)
{
    // The loop below takes its limits from the image alone, so a smaller mask would be read beyond
    // its end.
    IMGT_CHECK_AS(image.w() == mask.w() && image.h() == mask.h(), "image.dims() == mask.dims()",
                  std::invalid_argument, "Image: " << image.toStr() << ", mask: " << mask.toStr());
    // A select per pixel rather than a branch, so that the row loop vectorises.
    const std::size_t w = static_cast<std::size_t>(image.w());
    for (int y = 0; y < image.h(); ++y) {
        U16* p = image.origin() + static_cast<std::size_t>(y) * image.dataRowLength();
        const U8* m = mask.origin() + static_cast<std::size_t>(y) * mask.dataRowLength();
        for (std::size_t x = 0; x < w; ++x)
            p[x] = m[x] == 0 ? kPixelMax : p[x];
    }
}

void IntraPreprocessor::binnImage(imgt::ImageT2<U16>& image)
{
    imgt::utils::bin2image(image);
    image.attrib().pixelUm *= 2;
    PLOG(LS_INFO, "bin2.");
}

void IntraPreprocessor::rotateImage(imgt::ImageT2<U16>& image)
{
    imgt::utils::rotateImage180(image);
}

void IntraPreprocessor::drawOrientationMark(imgt::ImageT2<U16>& image, int binning)
{
    // Leg 32 unbinned, 16 after binning, so the mark covers the same area of the sensor. The max
    // keeps a binning of 0 from dividing by zero.
    const int s = kMarkLeg / std::max(binning, 1);
    const int w = image.w();
    const int h = image.h();
    const std::size_t rl = image.dataRowLength();
    // Row r of a triangle with leg n: columns w - n + r .. w - 1, clipped to the image.
    auto triangleRow = [&](int r, int n) -> std::pair<U16*, U16*> {
        U16* row = image.origin() + static_cast<std::size_t>(r) * rl;
        return {row + std::max(w - n + r, 0), row + w};
    };

    // Averages the pixels the mark is about to cover, so it must run before anything is drawn. An
    // unclipped leg of 32 covers 32 * 33 / 2 = 528 pixels.
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (int r = 0; r < s && r < h; ++r) {
        const auto [b, e] = triangleRow(r, s);
        for (const U16* p = b; p < e; ++p)
            sum += *p;
        count += static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(e - b, 0));
    }
    const int mean = count ? static_cast<int>(sum / count) : 0;

    int low = 0;
    int high = 0;
    imgt::HistogramT<U16> hist;
    hist.make(image);
    U16 lo = 0;
    U16 hi = 0;
    // If no range is found, both ends stay 0; the flat case below then supplies the colours, with
    // 1500 outside.
    if (hist.findMinMax(0.1, 0.05, lo, hi) == 0) {
        low = lo;
        high = hi;
    }
    // The outer triangle takes the end the corner is farther from, so the mark stands out.
    const bool nearHigh = std::abs(low - mean) >= std::abs(high - mean);
    // Comes after the choice above, which therefore rests on the image's real ends. For example,
    // ends 500 and 3000 with a mean of 2800 give outer 500 and inner 3000, while ends 2000 and
    // 2800 are replaced by 1500 and 2500.
    if (high - low <= kFlatRange) {
        low = kFlatLow;
        high = kFlatHigh;
    }
    const U16 outer = static_cast<U16>(nearHigh ? low : high);
    const U16 inner = static_cast<U16>(nearHigh ? high : low);

    for (int r = 0; r < s && r < h; ++r) {
        const auto [b, e] = triangleRow(r, s);
        std::fill(b, e, outer);
    }
    // Halves the leg: s = 32 gives m = 15 and an inner leg of 16. Both triangles share the top
    // right corner, so the outer colour stays visible as a band along the slanted side.
    const int m = (s - 1) - s / 2;
    for (int r = 0; r <= m && r < h; ++r) {
        const auto [b, e] = triangleRow(r, m + 1);
        std::fill(b, e, inner);
    }
}

bool IntraPreprocessor::isDiceEnabled() const
{
    return builder->isDiceEnabled();
}

} // namespace vexil::sensor::dallow
