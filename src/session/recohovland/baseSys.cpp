/*
 * Common part of the sessions whose result is a stack of layers held by the link in recoLink. It
 * answers the host's tags, chooses the layer to show, cuts and scales views for the host's target,
 * saves single layers with markers, and stores the stack as a .tif with a .dat of metadata that
 * loadSession reads back. The host's flags and the ini file together decide the layer mode and the
 * autolayer request, so the flags have to be set before loadSession hands both to the link. Access
 * to the stack goes through reco(), which throws while there is no link.
 */
#include "session/recohovland/baseSys.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <memory>
#include <sstream>
#include <vector>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/env.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/io/io.h"
#include "imgt/utils/scale.h"
#include "preprc/letters.h"
#include "preprc2/outputImage.h"
#include "rwini/iniTyped.h"
#include "sensor/hovland/hovland.h"
#include "sensor/hovland/hovsStudyAdapter.h"
#include "sensor/hovland/outputImageBuilder.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "sensor/studyLayerSlice.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/tempPath.h"
#include "xray/orvex/imagingConfig.h"

namespace vexil::session::recohovland {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;
using Image8 = imgt::ImageT2<unsigned char>;

// Overrides a host that can show several layers: layerMode then asks for MULTI_AS_SINGLE, and the
// autolayer request follows the single-layer rules.
constexpr ini::IniItemSec<bool> SINGLE_LAYER_MODE_FORCE{"HOVLAND", "SingleLayerModeForce", false};
constexpr ini::IniItemSec<bool> MULTI_AUTOLAYER{"HOVLAND", "MultiAutolayer", true};
constexpr ini::IniItemSec<bool> SINGLE_AUTOLAYER{"HOVLAND", "SingleAutolayer", true};
constexpr ini::IniItemSec<int> TEMP_IMAGE_MAX_CNT{"ZYREX2_P", "TempImageMaxCnt", 100};
constexpr ini::IniItemSec<int> DEBUG_LEVEL{"PREPRC", "DebugLevel", 0};
constexpr ini::IniItemSec<int> PREVIEW_NOISE_LEVEL{"PREPRC", "Zyrex4PreviewNoiseLevelBin1", 10};
constexpr ini::IniItemSec<double> PREVIEW_CLIP_WHITE{"PREPRC", "Zyrex4PreviewClipWhite", 0.001};
constexpr ini::IniItemSec<double> PREVIEW_CLIP_BLACK{"PREPRC", "Zyrex4PreviewClipBlack", 0.01};
constexpr ini::IniItemSec<double> PREVIEW_GAMMA{"PREPRC", "Zyrex4PreviewGamma", 0.5};

// Size that inquireImage reports, whatever the stack holds at that moment.
constexpr int kLayerW = 2500;
constexpr int kLayerH = 1274;
constexpr int kResolutionUm = 127;
constexpr const char* SESSION = "SESSION";
constexpr const char* STACK = "STACK";

// Both ends are included. These programs get a StudySliceAll layer image and have their slice
// index checked before saving.
bool isTmjProgram(int prog) { return prog >= 5000 && prog <= 5999; }

// The value plus 0.5, truncated, above 0 (not-a-number counts as false).
bool toFlag(double value) { return value + 0.5 >= 1.0; }

// Number of pixels left of n when every d-th is taken, starting with the first: 5 by 2 gives 3. An
// empty or negative length gives 0.
int ceilDiv(int n, int d) { return n <= 0 ? 0 : (n + d - 1) / d; }

// Widens text into the host's buffer: 1, or 35 when it had to be cut.
short putText(const std::string& text, wchar_t* buffer, int length)
{
    const int rc = utils::convAnsiToWide(text.c_str(), buffer, static_cast<unsigned long>(length), 0);
    if (rc == -1) { // room for the terminating zero only
        buffer[0] = L'\0';
        // An empty text is complete even in a buffer of one character; any other has been cut to
        // nothing and gives 35.
        return text.empty() ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    }
    return rc == 0 ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
}

long roundHalfAway(double v) { return std::lround(v); }

} // namespace

// ---- PreviewImageConfig

PreviewImageConfig::~PreviewImageConfig() = default;

unsigned short PreviewImageConfig::getNoiseLevel() const
{
    return static_cast<unsigned short>(VexilIni::getItem(PREVIEW_NOISE_LEVEL));
}

double PreviewImageConfig::getClipWhite() const { return VexilIni::getItem(PREVIEW_CLIP_WHITE); }
double PreviewImageConfig::getClipBlack() const { return VexilIni::getItem(PREVIEW_CLIP_BLACK); }
double PreviewImageConfig::getGamma() const { return VexilIni::getItem(PREVIEW_GAMMA); }

// ---- BaseSys

BaseSys::BaseSys(int sysId) : m_sysId(sysId)
{
    // Both stay false until the host sends tags 700 and 705, so a host that never does gets
    // single-layer mode.
    multiLayerApp.setValue(false);
    singleLayerIsCenter.setValue(false);
}

BaseSys::BaseSys(int sysId, std::unique_ptr<sensor::reco::Reco> link) : BaseSys(sysId) { recoLink = std::move(link); }

BaseSys::~BaseSys() = default;

sensor::reco::Reco& BaseSys::reco()
{
    // The first constructor leaves the link null, so a session can exist without one; the
    // exception takes the place of a null access.
    if (!recoLink)
        throw VH_EXCEPTION("Reco null.");
    return *recoLink;
}

const sensor::reco::Reco& BaseSys::reco() const
{
    if (!recoLink)
        throw VH_EXCEPTION("Reco null.");
    return *recoLink;
}

sensor::StackStudy& BaseSys::frameStack() { return reco().frameStack(); }
const sensor::StackStudy& BaseSys::frameStack() const { return reco().frameStack(); }

void BaseSys::reset() {}

short BaseSys::getDouble(int tag, double& value)
{
    // Answered without the lock on the stack, though tag 1019 still needs the link.
    if (tag == 1019) {
        value = reco().isAngleMode() ? 1.0 : 0.0;
        return VEXIL_OK;
    }
    if (tag == 508) {
        value = 0.0;
        return VEXIL_OK;
    }
    // A negative centre index is handed on as the largest std::size_t, an index no layer can have,
    // so it is not taken for a real layer.
    const int c = getCenterLayerIdx();
    // Excludes a new configuration of the stack by the link meanwhile.
    utils::Readable<sensor::reco::StackPrcStatus> lock(reco().stackInfo());
    const sensor::hovland::HovsStudyAdapter adapter(&frameStack(), c < 0 ? static_cast<std::size_t>(-1)
                                                                        : static_cast<std::size_t>(c));
    return adapter.getDouble(tag, value);
}

short BaseSys::getString(int tag, wchar_t* buffer, int length)
{
    if (!buffer || length < 1) {
        VLOG(LS_ERR, "Invalid buffer: %p, length: %d.", static_cast<void*>(buffer), length);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (tag == 111)
        return putText(reco().getSwOrvex(), buffer, length);
    if (tag == 500)
        return putText(reco().getSnHovland(), buffer, length);
    // The remaining texts are read with layer 0 as the adapter's layer, under a lock that is held
    // until the return.
    utils::Readable<sensor::reco::StackPrcStatus> lock(reco().stackInfo());
    const sensor::hovland::HovsStudyAdapter adapter(&frameStack(), 0);
    return adapter.getString(tag, buffer, length);
}

short BaseSys::setString(int, const std::string&) { return VEXIL_NOT_AVAILABLE; }
short BaseSys::setString(int, const std::wstring&) { return VEXIL_NOT_AVAILABLE; }

short BaseSys::setDouble(long tag, double value)
{
    const bool flag = toFlag(value);
    switch (tag) {
    // Accepted without effect, so that a host that sends these tags gets no error; unknown tags
    // are refused below.
    case 108:
    case 701:
    case 702: return VEXIL_OK;
    case 700:
        multiLayerApp.setValue(flag);
        VLOG(LS_INFO, "UI supports multiple layers: %s.", flag ? "TRUE" : "FALSE");
        return VEXIL_OK;
    case 705:
        singleLayerIsCenter.setValue(flag);
        VLOG(LS_INFO, "Hovland single layer = center: %s.", flag ? "true" : "false");
        return VEXIL_OK;
    default:
        VLOG(LS_NOTE, "Unknown tag: %d, value: %f.", static_cast<int>(tag), value);
        return VEXIL_CANNOT_SET_PARAMETER;
    }
}

short BaseSys::inquireImage(imgt::Size& size, int& resolution)
{
    size = imgt::Size{kLayerW, kLayerH};
    // Autofocus images report twice the pixel size: 2 x 127 = 254. The size in pixels stays the
    // same.
    resolution = isAutofocusImage() ? 2 * kResolutionUm : kResolutionUm;
    return VEXIL_OK;
}

int BaseSys::sysId() const { return m_sysId; }

int BaseSys::getFirstLayerIdx() const { return getCenterLayerIdx(); }

int BaseSys::getFinalLayerIdx() const
{
    // A negative autolayer index means that there is none, and the centre layer is taken. An index
    // beyond the stack falls back to 0: with 5 layers, 5 gives 0. An empty stack then gives 0 as
    // well, so the result alone does not prove that a layer exists.
    int idx = getAutoLayerIdx();
    if (idx < 0) {
        const int c = getCenterLayerIdx();
        VLOG(LS_TRACE, "Final layer = center, idx: %d.", c);
        return c;
    }
    const int size = static_cast<int>(frameStack().layers.size());
    if (idx >= size) {
        VLOG(LS_ERR, "Too high finalIdx: %d, size: %d. Setting as 0.", idx, size);
        idx = 0;
    }
    VLOG(LS_TRACE, "Final layer = AL, idx: %d.", idx);
    return idx;
}

short BaseSys::preprocessFile(const char*) { return VEXIL_NOT_AVAILABLE; }

bool BaseSys::isReprc() const { return false; }
bool BaseSys::isCaptureUnderWay() const { return false; }

bool BaseSys::isMultiLayerApp() const { return multiLayerApp.getValueCopy(); }

bool BaseSys::isAutoLayerReqConfigured() const
{
    // A multi-layer host without the forced single layer follows MultiAutolayer alone. Otherwise
    // tag 705 rules the autolayer out, and only without it does SingleAutolayer count: with
    // SingleLayerModeForce on and tag 705 sent as 1 the answer is false, whatever the two
    // autolayer items say.
    if (isMultiLayerApp() && !isHovlandSinglelayerConfigured())
        return VexilIni::getItem(MULTI_AUTOLAYER);
    if (singleLayerIsCenter.getValueCopy())
        return false;
    return VexilIni::getItem(SINGLE_AUTOLAYER);
}

bool BaseSys::isHovlandSinglelayerConfigured() const { return VexilIni::getItem(SINGLE_LAYER_MODE_FORCE); }

// Asks the link for the mode it is in, as opposed to isMultiLayerApp, which is what the host said
// it can show.
bool BaseSys::isMultiLayerResult() const { return reco().isMultilayerMode(); }

int BaseSys::layerMode() const
{
    // SingleLayerModeForce matters only once the host has announced multiple layers; before that
    // the mode is SINGLE whatever the ini file says.
    if (!isMultiLayerApp())
        return sensor::reco::LAYER_MODE_SINGLE;
    return isHovlandSinglelayerConfigured() ? sensor::reco::LAYER_MODE_MULTI_AS_SINGLE : sensor::reco::LAYER_MODE_MULTI;
}

void BaseSys::setImagingConfig(const xray::orvex::ImagingConfig& config) { reco().setImagingConfig(config); }

void BaseSys::shutdown() { waitUntilStopped(); }

const char* BaseSys::reprcFileTag() const
{
    return isAutofocusImage() ? "AUTOFOCUS" : sensor::hovland::Hovland::hovlandFileNameTag();
}

// ---- images

void BaseSys::makeReorderedImage(unsigned long layerIdx, Image16& out)
{
    const sensor::StackStudy& stack = frameStack();
    std::unique_ptr<sensor::StudyLayer> layer;
    if (isTmjProgram(stack.prog.value))
        layer = std::make_unique<sensor::StudySliceAll>(stack, layerIdx);
    else
        layer = std::make_unique<sensor::StudyLayer>(stack, layerIdx);
    // The orderer has to be in place before copyImageTo, which writes the slices out.
    sensor::hovland::OutputImageBuilder().setSliceOrdererTo(*layer, stack);
    layer->copyImageTo(out);
}

short BaseSys::getLayerImage(unsigned long layerIdx, const imgt::PointT<int>& point, int skip, bool finalLayer,
                             const TargetImage& target)
{
    imgt::ImageT2<unsigned short> image;
    try {
        // Building the image throws, for one, when there is no link; the host gets an error code
        // rather than the exception.
        makeReorderedImage(layerIdx, image);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Exception when getting image: %s.", e.what());
        return VEXIL_INTERNAL_ERROR;
    }
    return getImageImpl(image, point, skip, finalLayer, target);
}

short BaseSys::getImageImpl(const Image16& src, const imgt::PointT<int>& point, int skip, bool finalLayer,
                            const TargetImage& target) const
{
    // An empty source or an unsupported target type is refused before anything is written, so
    // target keeps its content. Type 1 has 8 bits and type 2 has 16 bits per pixel.
    if (src.w() < 1 || src.h() < 1)
        return VEXIL_NO_IMAGE_DATA;
    if (target.type() != 1 && target.type() != 2) {
        VLOG(LS_ERR, "Unsupported tgt image type: %d.", target.type());
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    try {
        // A final autofocus image is shown pixel by pixel: the host's skip is ignored.
        const bool autofocus = finalLayer && isAutofocusImage();
        const int b = autofocus ? 1 : std::max(skip, 1);
        const imgt::Rect tb = target.getBox();
        const int tw = tb.w();
        const int th = tb.h();
        // The host's x counts from the right edge of the source.
        const long long rw = static_cast<long long>(b) * tw;
        const long long rh = static_cast<long long>(b) * th;
        // Region before clipping. With a source 2500 wide, a target 500 wide, skip 2 and x = 100,
        // rw is 1000 and rx = 2500 - 1000 - 100 = 1400, so it covers columns 1400 .. 2399. The
        // 64-bit type keeps the products of skip and target size from overflowing.
        const long long rx = static_cast<long long>(src.w()) - rw - point.x;
        // Clipped to the source. In the same case with x = 1800, rx is -300, which leaves columns
        // 0 .. 699.
        const long long x0 = std::max<long long>(rx, 0);
        const long long y0 = std::max<long long>(point.y, 0);
        const long long x1 = std::min<long long>(rx + rw, src.w());
        const long long y1 = std::min<long long>(static_cast<long long>(point.y) + rh, src.h());
        const bool empty = x1 <= x0 || y1 <= y0;
        const imgt::Rect roi = empty ? imgt::Rect(0, 0, 0, 0)
                                     : imgt::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                                  static_cast<int>(y1 - y0));
        // Aligned to the target's right edge, so that the part missing on the left stays blank:
        // 700 columns at skip 2 fill 350 of 500, and pos.x is 150.
        imgt::PointT<int> pos{tw - ceilDiv(roi.w(), b), 0};
        VLOG(LS_TRACE, "getImage: depth: %d, skip: %d, srcroi: %s, tgtpos: (%d,%d), final: %d.",
             target.type() == 2 ? 16 : 8, b, roi.toStr().c_str(), pos.x, pos.y, finalLayer ? 1 : 0);

        if (target.type() == 2) {
            Image16& tgt = target.get<unsigned short>();
            // Zeroed first, because the copy covers only the part that the clipped region reaches.
            tgt.fill(0);
            if (!empty)
                imgt::utils::copyWithSkip(src, roi, tgt, pos, b, b);
            return VEXIL_OK;
        }
        Image8& tgt = target.get<unsigned char>();
        if (empty) {
            tgt.fill(0);
            return VEXIL_OK;
        }
        if (finalLayer) {
            // Autofocus images are centred instead: at x = 0 a source 400 wide in a target 600
            // wide gives pos.x = 200, halved to 100. The vertical margin is split the same way.
            if (autofocus) {
                pos.x /= 2;
                pos.y = (th - ceilDiv(roi.h(), b)) / 2;
            }
            // The exception is caught below and becomes VEXIL_INTERNAL_ERROR; tgt has not been
            // written by then.
            if (!tgt.box().contains(imgt::Rect(pos.x, pos.y, 1, 1)))
                throw VH_EXCEPTION("Calculated target position not within given target image roi");
            // The view is laid out in 16 bits first, since the scaling needs the minimum and
            // maximum of what is shown. Blank borders count: where there are any, the minimum is
            // 0.
            Image16 work(static_cast<unsigned long>(tw), static_cast<unsigned long>(th), imgt::InitValue<unsigned short>(0, true));
            imgt::utils::copyWithSkip(src, roi, work, pos, b, b);
            const imgt::MinMax<unsigned short> mm = imgt::findMinMax(work);
            imgt::filter::scaleTo(work, tgt, mm.min, mm.max, static_cast<unsigned char>(0),
                                  static_cast<unsigned char>(255), 1.0, imgt::PointT<int>{0, 0}, imgt::Rect::null());
            return VEXIL_OK;
        }
        tgt.fill(0);
        // Layers that are not final go through the preview filter with the noise, clip and gamma
        // values of the ini file. Target and settings are given before assignFrom uses them, and
        // config is declared first so that it outlives preview.
        const PreviewImageConfig config;
        imgt::filter::PreviewImage preview;
        preview.setImageRef(tgt, pos);
        preview.setConfigs(config);
        preview.assignFrom(src, roi, 0xFFFF, static_cast<unsigned int>(b));
        return VEXIL_OK;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Exception when getting image: %s.", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Exception when getting image.");
    }
    return VEXIL_INTERNAL_ERROR;
}

// ---- saving a layer

short BaseSys::validateSaveRequest(int layerIdx, int sliceIdx) const
{
    // The range test must stay ahead of the access to layers. An unfinished, empty or unprocessed
    // layer gives VEXIL_NO_IMAGE_DATA, an index out of range VEXIL_INVALID_PARAMETER_VALUE.
    if (!reco().isFrameCompleted(layerIdx)) {
        VLOG(LS_ERR, "Cannot save layer: %d. Layer not yet completed.", layerIdx);
        return VEXIL_NO_IMAGE_DATA;
    }
    const sensor::StackStudy& stack = frameStack();
    const int count = static_cast<int>(stack.layers.size());
    if (count == 0) {
        VLOG(LS_ERR, "Can't save layer: %d. Stack is empty.", layerIdx);
        return VEXIL_NO_IMAGE_DATA;
    }
    if (layerIdx < 0 || layerIdx >= count) {
        VLOG(LS_ERR, "Can't save layer: %d. Invalid layerIdx: %d, max: %d.", layerIdx, layerIdx, count - 1);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const sensor::StackStudy::Layer& layer = stack.layers[static_cast<std::size_t>(layerIdx)];
    if (layer.prcImage.isEmpty()) {
        VLOG(LS_ERR, "Can't save layer: %d. Possible its not processed yet.", layerIdx);
        return VEXIL_NO_IMAGE_DATA;
    }
    if (layer.prcXrayRois.empty()) {
        VLOG(LS_ERR, "Can't save layer: %d. No xray rois.", layerIdx);
        return VEXIL_NO_IMAGE_DATA;
    }
    const int slices = static_cast<int>(layer.prcXrayRois.size());
    // sliceIdx counts only for the programs 5000 .. 5999: with 4 regions, -1 .. 3 pass. For other
    // programs this test lets any value through.
    if (isTmjProgram(stack.prog.value) && (sliceIdx < -1 || sliceIdx > slices - 1)) {
        VLOG(LS_ERR, "Can't save layer: %d. Invalid sliceIdx: %d, max: %d.", layerIdx, sliceIdx, slices - 1);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    return VEXIL_OK;
}

Sptr<preprc2::OutputImage> BaseSys::createOutputImage(int format, int layerIdx, int sliceIdx) const
{
    try {
        const sensor::hovland::OutputImageBuilder builder;
        const sensor::StackStudy& stack = frameStack();
        const auto idx = static_cast<std::size_t>(layerIdx);
        Sptr<preprc2::OutputImage> image = preprc2::getFormatBitness(format) == 8
                                               ? builder.build8bit(stack, idx, sliceIdx)
                                               : builder.build12bit(stack, idx, sliceIdx);
        // The markers are burned in last, after the inversion, so that they are not inverted with
        // the image.
        image->initialize();
        image->invert();
        image->burnMarkers(preprc::letters::BuiltInFont(10, 6));
        return image;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "%s", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Failed to build the output image of layer: %d.", layerIdx);
    }
    // Null stands for a failure that is already logged; saveLayer turns it into
    // VEXIL_INTERNAL_ERROR.
    return Sptr<preprc2::OutputImage>();
}

short BaseSys::saveLayer(const std::string& path, int format, int quality, int layerIdx, int sliceIdx,
                         int& sliceCount, int& osError)
{
    // Set before any return, so that a refused request leaves defined values.
    sliceCount = 0;
    osError = 0;
    // Checked before anything is written: a refused request leaves a file at path as it is, and the
    // writers below replace it only when the new one is whole.
    const short valid = validateSaveRequest(layerIdx, sliceIdx);
    if (valid != VEXIL_OK)
        return valid;
    try {
        // Called only because it throws for an unknown format. Without this test createOutputImage
        // would catch the same exception, and the host would get an internal error instead of a
        // parameter error.
        preprc2::getFormatBitness(format);
    } catch (const std::exception&) {
        VLOG(LS_ERR, "Unsupported file format: %d requested.", format);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const Sptr<preprc2::OutputImage> image = createOutputImage(format, layerIdx, sliceIdx);
    if (!image)
        return VEXIL_INTERNAL_ERROR;
    preprc2::DiskOutputFile file(path, format, quality);
    short rc;
    try {
        rc = image->saveTo(file);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Failed to save layer: %d, %s.", layerIdx, e.what());
        return VEXIL_INTERNAL_ERROR;
    }
    // The system's error is handed over beside rc, which stays the result; the slice count is
    // given whatever rc says.
    osError = file.getSaveError();
    if (osError != 0)
        VLOG(LS_ERR, "Saving layer: %d to: %s, os error: %d.", layerIdx, utils::makePrintableStr(path).c_str(),
             osError);
    sliceCount = image->getSliceCount();
    return rc;
}

// ---- temporary files

short BaseSys::cleanupTempFiles()
{
    std::vector<std::string> endings{".tif", ".dat", ".dat.txt"};
    sensor::hovland::pushFileNameEndsTo(endings);
    const int n = VexilIni::getItem(TEMP_IMAGE_MAX_CNT);
    // -1 turns the cleanup off. Otherwise one less than the limit is passed on, which leaves room
    // for the next capture: 100 gives 99, while 0 and other negative values give 0.
    if (n == -1) {
        VLOG(LS_INFO, "Images folder cleanup disabled.");
        return VEXIL_OK;
    }
    const utils::Time t0 = utils::Time::makeNow();
    const std::string dir = VexilIni::getDirImages();
    const int rc = utils::cleanUpTempFiles(sensor::hovland::Hovland::hovlandFileNameTag(), endings, dir.c_str(),
                                           std::max(n - 1, 0), nullptr);
    if (rc != 0) {
        VLOG(LS_WARN, "Failed to clean up quarn-temp images, err: %d.", rc);
        return VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR;
    }
    VLOG(LS_INFO, "Temp-folder cleanup time: %d ms. Max no: %d.", utils::Time::elapsedSinceMs(t0), n);
    return VEXIL_OK;
}

// ---- the stack session file

utils::Time BaseSys::sessionStamp() const
{
    const sensor::StackStudy& stack = frameStack();
    // The grab time comes first, so that the name does not depend on when the stack is saved.
    return stack.grabTime.isSet ? stack.grabTime.value : utils::Time::makeNow();
}

std::string BaseSys::sessionFilePath() const { return sessionFilePath(sessionStamp(), 1); }

// From 2 on, n becomes a tag; the first name has none. Exposure values go into the name only if
// they are set and not negative, masks only if above 0. 72.5 kV is written as 73.
std::string BaseSys::sessionFilePath(const utils::Time& stamp, int n) const
{
    const sensor::StackStudy& stack = frameStack();
    utils::TempPath tp;
    tp.time = stamp;
    if (n > 1)
        tp.tag = std::to_string(n);
    // Whole numbers in the name (the builder would write tenths); unknown values are left out.
    if (stack.kV.isSet && stack.kV.value >= 0)
        tp.kV = static_cast<double>(roundHalfAway(stack.kV.value));
    if (stack.mA.isSet && stack.mA.value >= 0)
        tp.mA = static_cast<double>(roundHalfAway(stack.mA.value));
    // long may be wider than int, so the time is capped before the conversion and a huge value
    // cannot turn negative.
    if (stack.totalExptimeMs.isSet && stack.totalExptimeMs.value >= 0)
        tp.ms = static_cast<int>(std::min<long>(roundHalfAway(stack.totalExptimeMs.value), 0x7fffffff));
    if (stack.segMaskX.isSet && stack.segMaskX.value.toInteger() > 0)
        tp.xMask = stack.segMaskX.value.toStr();
    if (stack.segMaskY.isSet && stack.segMaskY.value.toInteger() > 0)
        tp.yMask = stack.segMaskY.value.toStr();
    tp.suffix = reprcFileTag();
    tp.ext = "tif";
    return tp.build();
}

std::string BaseSys::claimSessionFilePath(int* err) const
{
    // The stamp is taken once: a stack without a grab time gets the same one on every try.
    const utils::Time stamp = sessionStamp();
    *err = 0;
    for (int n = 1; n <= kMaxSessionsPerSecond; ++n) {
        const std::string path = sessionFilePath(stamp, n);
        std::error_code ec;
        // The .dat is tested too, as one left without its .tif would otherwise be overwritten.
        // symlink_status does not follow links, so a dangling link counts as taken, and so does a
        // name whose status cannot be read.
        if (std::filesystem::symlink_status(utils::getWithExt(path, "dat"), ec).type() !=
            std::filesystem::file_type::not_found)
            continue;
        // The ".tif" is the claim: created only where nothing is, it is another capture's once there.
        const int rc = utils::claimNewFile(path);
        if (rc == 0)
            return path;
        // EEXIST means that the .tif is taken, and the next number is tried. Any other error ends
        // the search, so an empty path with *err still 0 means that no number was free.
        if (rc != EEXIST) {
            *err = rc;
            return std::string();
        }
    }
    return std::string();
}

short BaseSys::saveSession(std::string* savedPath) const
{
    const sensor::StackStudy& stack = frameStack();
    // Two captures within one second share the stamp: the later one gets a number of its own rather
    // than replacing the earlier one's files.
    int claimErr = 0;
    const std::string path = claimSessionFilePath(&claimErr);
    if (path.empty()) {
        if (claimErr)
            VLOG(LS_ERR, "Failed to create the image stack file: %s, err: %s.", sessionFilePath().c_str(),
                 std::strerror(claimErr));
        else
            VLOG(LS_ERR, "No free name for the image stack: %s and %d more are taken.", sessionFilePath().c_str(),
                 kMaxSessionsPerSecond - 1);
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    // Set before the writing, so the caller knows the name even if a later step fails.
    if (savedPath)
        *savedPath = path;
    const short written = stack.writeImages(path, sensor::Raw);
    if (written != VEXIL_OK) {
        // The empty file that claimed the name goes; a stack that was written stays with its name.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
            std::filesystem::remove(path, ec);
        VLOG(LS_ERR, "Failed to save image stack to: %s, err: %s.", path.c_str(), errStr(written));
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    VLOG(LS_INFO, "Saved reprocessable stack: %s.", path.c_str());

    // From level 2 on, raw and processed layers are also written with their regions drawn in. The
    // boxes go into clones, so the stack's own images stay unmarked, and a failure here is only a
    // warning. stem drops the 4 characters of .tif.
    if (VexilIni::getItem(DEBUG_LEVEL) > 1) {
        const std::string stem = path.substr(0, path.size() - 4);
        for (const bool raw : {true, false}) {
            std::vector<Image16> pages;
            for (const sensor::StackStudy::Layer& l : stack.layers) {
                const Image16& img = raw ? l.rawImage : l.prcImage;
                if (img.isEmpty())
                    continue;
                Image16 page = img.clone();
                for (const imgt::Rect& r : raw ? l.rawXrayRois : l.prcXrayRois)
                    imgt::drawBox(page, r, static_cast<unsigned short>(4095));
                pages.push_back(page);
            }
            const std::string debugPath = stem + (raw ? "_raw_rois.tif" : "_prc_rois.tif");
            if (!pages.empty() && imgt::io::saveImgs(pages.begin(), pages.end(), debugPath) != imgt::io::Ok)
                VLOG(LS_WARN, "Failed to save debug stack: %s.", debugPath.c_str());
        }
    }

    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set(SESSION, "dataver", 1);
    // loadSession reads this back into m_sysId.
    doc.set(SESSION, "sessionId", m_sysId);
    doc.set(SESSION, "vexilVersion", Env::getVexilVersion().getShortLabel(5));
    doc.addBlankLine(SESSION);
    short rc = reco().writeMetadata(doc);
    // The metadata is put together in memory, so a failure while collecting it writes no .dat at
    // all; the .tif saved above stays.
    std::ostringstream text;
    int saved = rwini::Ok;
    if (rc == VEXIL_OK) {
        try {
            stack.writeTo(doc, STACK);
            saved = doc.save(text);
        } catch (const std::exception& e) {
            VLOG(LS_ERR, "Failed to write stack metadata: %s.", e.what());
            rc = VEXIL_FILE_WRITE_FAILURE;
        }
    }
    if (rc != VEXIL_OK || saved < 0) {
        const int code = rc != VEXIL_OK ? rc : saved;
        VLOG(LS_ERR, "Failed to create metadata stream: %d/%s.", code,
             rc != VEXIL_OK ? errStr(rc) : rwini::toStr(saved));
        return VEXIL_FILE_METADATA_WRITE_ERROR;
    }
    const std::string datPath = utils::getWithExt(path, "dat");
    try {
        std::istringstream in(text.str());
        utils::saveCryptedFile(in, datPath);
    } catch (const std::exception& e) {
        // A full disk must not end the capture whose stack this is.
        VLOG(LS_ERR, "%s", e.what());
        return VEXIL_FILE_METADATA_WRITE_ERROR;
    }
    return VEXIL_OK;
}

short BaseSys::loadSession(const char* path)
{
    // A null path becomes an empty one, fails the test for .tif and gives VEXIL_FILE_INVALID_NAME.
    const std::string file = path ? path : "";
    const std::string shown = utils::makePrintableStr(file);
    if (!utils::stringEndsWith(file, ".tif")) {
        VLOG(LS_ERR, "Invalid input file name: %s.", shown.c_str());
        return VEXIL_FILE_INVALID_NAME;
    }
    const std::string datPath = utils::getWithExt(file, "dat");
    std::stringstream text;
    // Falls back to a plain text file: for a.tif it tries a.dat first, then a.dat.txt.
    if (utils::loadCryptedFile(datPath, text, static_cast<char>(-utils::SCRAMBLE_STEP)) != 0) {
        utils::RegularFileStream plain(datPath + ".txt");
        if (!plain) {
            VLOG(LS_ERR, "Failed to load hovland metadatafile: %s.", utils::makePrintableStr(datPath).c_str());
            return VEXIL_FILE_METADATA_OPEN_ERROR;
        }
        // The failed load may have left text and error flags in the stream; with such a flag set,
        // the insertion below would add nothing.
        text.str(std::string());
        text.clear();
        text << plain.rdbuf();
    }
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    int parsed = rwini::Ok;
    try {
        parsed = doc.load(text);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Metadata parse failure: %s.", e.what());
        parsed = rwini::SyntaxError;
    }
    // Negative codes end the load; only the code for a file that could not be opened gets the open
    // error, the others count as read errors.
    if (parsed < 0) {
        VLOG(LS_ERR, "Failed to load hovland metadatafile: %s, parse err: %d/%s.",
             utils::makePrintableStr(datPath).c_str(), parsed, rwini::toStr(parsed));
        return parsed == rwini::FileOpen ? VEXIL_FILE_METADATA_OPEN_ERROR : VEXIL_FILE_METADATA_READ_ERROR;
    }
    short rc = VEXIL_OK;
    // A value the reader cannot tokenize throws: the file is unreadable, not the caller's fault.
    try {
        rwini::Rc found = rwini::Ok;
        // Replaces the id given at construction; a missing entry gives 0.
        m_sysId = doc.get<int>(SESSION, "sessionId", 0, found);
        // The link gets the layer mode and the autolayer request as they stand now, which is why
        // the host has to send tags 700 and 705 before it loads a file.
        rc = reco().initFromFile(doc, file.c_str(), static_cast<sensor::reco::LayerMode>(layerMode()),
                                 isAutoLayerReqConfigured());
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Metadata value parse failure: %s.", e.what());
        return VEXIL_FILE_METADATA_READ_ERROR;
    }
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Metadata read err/reco: %s.", errStr(rc));
        return errPublic(rc, VEXIL_FILE_METADATA_READ_ERROR);
    }
    return VEXIL_OK;
}

} // namespace vexil::session::recohovland
