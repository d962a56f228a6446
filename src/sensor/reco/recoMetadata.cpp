// The link's stored groups ([RECO], [ORVEX], [HOVLAND]), a stored stack read back, the exposure-quality
// value of the centre layer, and the X-ray unit's metadata relayed by the reconstruction PC.
#include "sensor/reco/reco.h"

#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "preprc/xqvWorker.h"
#include "rwini/iniTyped.h"
#include "sensor/hovland/xqvCalculatorHovland.h"
#include "sensor/reco/xqvWorkerStudyFacade.h"
#include "utils/binMsgBase.h"
#include "utils/strings.h"
#include "xray/orvex/binMsg.h"

namespace vexil::sensor::reco {

namespace {

// Looked up at each buildXqvWorker call, not cached. When it is off, the stored value stays at the
// 0.0 set there.
constexpr ini::IniItemSec<bool> CALCULATE_XQV_ENABLED{"PREPRC", "CalculateXqvEnabled", true};

constexpr const char* RECO = "RECO";
constexpr const char* ORVEX = "ORVEX";
constexpr const char* HOVLAND = "HOVLAND";

// A newer version is logged and reading goes on, so a file with dataver 2 is still loaded as far
// as its keys match. The version itself is read with the get that takes no default.
void checkVersion(const rwini::IniTyped<char>& ini, const char* group)
{
    const int version = ini.get<int>(group, "dataver");
    if (version > 1)
        VLOG(LS_WARN, "Newer data version found: %d. Expected 1.", version);
}

// For keys that a stored file may lack. The return code is dropped, so the caller cannot tell a
// stored value from the fallback.
template <typename V>
V getOr(const rwini::IniTyped<char>& ini, const char* group, const char* key, const V& def)
{
    rwini::Rc rc;
    return ini.get<V>(group, key, def, rc);
}

using xray::orvex::BinMsg;
using B = utils::BinMsgBase;

// The single value of a record as its declared type says; none for records declared without a value.
// A string or byte record read as a number throws, as does a value its record is too short for.
std::optional<double> number(const BinMsg& f)
{
    // A double holds each of these types exactly, so one return type serves them all. The fraction
    // of a float record survives here and is lost later in setInt, where 2.7 becomes 2.
    switch (f.argType()) {
    case B::TYPE_UINT8: return f.arg<unsigned char>();
    case B::TYPE_UINT16: return f.arg<unsigned short>();
    case B::TYPE_INT16: return f.arg<short>();
    case B::TYPE_FLOAT: return static_cast<double>(f.arg<float>());
    case B::TYPE_UNDEF:
    case B::TYPE_VOID: return std::nullopt;
    default: throw VH_EXCEPTION("msgid: %d, type mismatch.", f.msgId());
    }
}

// Maps 0 to 2, 2 to 1 and any other value to 0. The decoder applies it to records 12 and 13 before
// storing them, so the stack holds the mapped code and not the one the unit sent.
int jawCode(int v) { return v == 0 ? 2 : (v == 2 ? 1 : 0); }

// Big-endian 16-bit code units of the record's payload.
std::wstring utf16Be(const BinMsg& f)
{
    const char* p = f.buf() + B::HEADER_SIZE;
    // An odd last byte is left out: a payload of 5 bytes gives 2 units.
    const int n = f.argLen() / 2;
    std::wstring out;
    // The casts to unsigned char are needed where char is signed, or a byte of 0x80 and above
    // would count as negative. Bytes 0x01 0x41 give 1 * 256 + 65 = 321. Each unit becomes one
    // wchar_t; surrogate pairs are not joined.
    for (int i = 0; i < n; ++i)
        out += static_cast<wchar_t>(static_cast<unsigned char>(p[2 * i]) * 256 + static_cast<unsigned char>(p[2 * i + 1]));
    return out;
}

// The record's text without its last byte, up to a NUL.
std::string errorText(const BinMsg& f)
{
    // A payload of one byte or none leaves nothing once the last byte is taken off. The check
    // below also keeps a negative count from turning into a huge std::size_t.
    const int n = f.argLen() - 1;
    if (n <= 0)
        return std::string();
    // Built from pointer and length, so a payload without a NUL is not read past its end.
    std::string s(f.buf() + B::HEADER_SIZE, static_cast<std::size_t>(n));
    const std::size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

} // namespace

// ---- stored groups

short Reco::writeMetadata(rwini::IniTyped<char>& ini) const
{
    // The groups are written from one copy of the data, so they belong to the same moment even if
    // the link changes the data meanwhile.
    const Data d = getDataCopy();
    // Taken from the stack status and not from the data: the flag says whether the stack has an
    // auto layer, not whether one was asked for. readMetadata turns it back into two flags.
    const bool alMode = utils::Readable<StackPrcStatus>(stackStatus)->getAutoLayerIdx() >= 0;
    try {
        ini.remGroup("");
        ini.setGroup("", rwini::IniTraits<char>::nonStr());
        // The groups are removed before they are written anew, so that keys of an earlier save do
        // not stay among the new ones.
        for (const char* g : {RECO, ORVEX, HOVLAND})
            ini.remGroup(g);

        ini.setGroup(RECO, rwini::IniTraits<char>::nonStr());
        ini.set(RECO, "dataver", 1);
        ini.set(RECO, "swVer", d.swReco);
        ini.set(RECO, "isMultiLayer", d.isMultiLayer);
        ini.set(RECO, "isAngleMode", d.isAngleMode);
        ini.set(RECO, "isAlMode", alMode);
        ini.set(RECO, "isAutofocus", d.isAutofocus);
        ini.addBlankLine(RECO);

        ini.setGroup(ORVEX, rwini::IniTraits<char>::nonStr());
        ini.set(ORVEX, "dataver", 1);
        ini.set(ORVEX, "swVer", d.swOrvex);
        ini.set(ORVEX, "dtypMessage", d.imagingConfig.dtypReply);
        // The spelling of the key belongs to the stored format. readMetadata asks for the same
        // string, so correcting it on one side would make stored files unreadable.
        ini.set(ORVEX, "chasisType", static_cast<int>(d.imagingConfig.chassisKind));
        ini.set(ORVEX, "orvexType", static_cast<int>(d.imagingConfig.orvexKind));
        ini.set(ORVEX, "collimatorType", static_cast<int>(d.imagingConfig.collimatorKind));
        // The unit's records are binary and may hold NULs and line breaks, so they are stored as
        // hex text; readMetadata turns them back with hexToBin.
        ini.set(ORVEX, "metaHex", utils::binToHex(d.orvexMeta, false));
        ini.addBlankLine(ORVEX);

        ini.setGroup(HOVLAND, rwini::IniTraits<char>::nonStr());
        ini.set(HOVLAND, "dataver", 1);
        ini.set(HOVLAND, "swVer", d.swHovland);
        ini.set(HOVLAND, "serialNo", d.snHovland);
        ini.set(HOVLAND, "sensorType", static_cast<int>(d.imagingConfig.sensorKind));
        ini.addBlankLine(HOVLAND);
    } catch (const std::runtime_error& e) {
        // Nothing is rolled back: groups written before the exception stay in the ini object, so
        // the caller must not save it as complete after this code.
        VLOG(LS_ERR, "Failed to write to metadata: %s.", e.what());
        return VEXIL_FILE_WRITE_FAILURE;
    }
    return VEXIL_OK;
}

// Fills the shared data in place, under one write access for the whole read. A throw half-way
// leaves the fields before it already changed, so after a failure the data is a mix of old and
// new. Keys read with get are required by this format; those read with getOr may be missing.
short Reco::readMetadata(const rwini::IniTyped<char>& ini)
{
    utils::Writeable<Data> d(data);
    try {
        checkVersion(ini, RECO);
        d->swReco = getOr<std::string>(ini, RECO, "swVer", "");
        d->isMultiLayer = ini.get<bool>(RECO, "isMultiLayer");
        d->isAngleMode = ini.get<bool>(RECO, "isAngleMode");
        // One stored flag sets both the requested and the configured state, since a stored stack
        // no longer tells them apart. initFromFile overwrites both once it knows whether the
        // caller wants the auto layer.
        const bool alMode = ini.get<bool>(RECO, "isAlMode");
        d->isAlReqEnabled = alMode;
        d->isAlConfigured = alMode;

        checkVersion(ini, ORVEX);
        d->swOrvex = getOr<std::string>(ini, ORVEX, "swVer", "");
        const int chassis = ini.get<int>(ORVEX, "chasisType");
        // Kinds from -2 to 3 are kept and others become -1, the value that buildXqvWorker takes as
        // undefined: a stored 7 ends as -1, while -2 stays -2.
        d->imagingConfig.chassisKind = chassis < -2 || chassis > 3 ? -1 : chassis;
        d->imagingConfig.orvexKind = getOr<int>(ini, ORVEX, "orvexType", 0);
        d->imagingConfig.collimatorKind = getOr<int>(ini, ORVEX, "collimatorType", 0);
        // So that a reprocessed session saved again keeps the unit's metadata.
        d->orvexMeta = utils::hexToBin(getOr<std::string>(ini, ORVEX, "metaHex", ""));

        checkVersion(ini, HOVLAND);
        d->swHovland = getOr<std::string>(ini, HOVLAND, "swVer", "");
        d->snHovland = getOr<std::string>(ini, HOVLAND, "serialNo", "");
        d->imagingConfig.sensorKind = getOr<int>(ini, HOVLAND, "sensorType", 0);
    } catch (const std::runtime_error& e) {
        VLOG(LS_ERR, "Failed to read from metadata: %s.", e.what());
        return VEXIL_FILE_NOT_OPENED;
    }
    return VEXIL_OK;
}

// Needs readMetadata to have run, because the stack status is set up from the angle-mode and
// auto-layer flags it stores.
short Reco::readFrameStack(const rwini::IniTyped<char>& ini, const char* imageFile)
{
    try {
        stack.readFrom(ini, "STACK");
    } catch (const std::runtime_error& e) {
        VLOG(LS_ERR, "Failed to read from metadata: %s.", e.what());
        return VEXIL_FILE_NOT_OPENED;
    }
    // A null file name is passed on as an empty one, since a string cannot be built from a null
    // pointer.
    const short rc = stack.readImages(imageFile ? imageFile : "", Raw);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to read framestack image data, ec: %s.", errStr(rc));
        return rc;
    }
    // Comes after the stack has been read, because the number of layers is known only then.
    const Data d = getDataCopy();
    const short init = utils::Writeable<StackPrcStatus>(stackStatus)
                           ->initBasedOn(d.isAngleMode, d.isAlReqEnabled, static_cast<int>(stack.layers.size()));
    if (init != VEXIL_OK)
        VLOG(LS_ERR, "Failed to init stackInfo, err: %s.", errStr(init));
    return init;
}

// Restores a stored session in a fixed order: metadata, then the stack that depends on it, then
// the caller's choices on top, and last the cropper that depends on the stored configuration. A
// failure in one of the first two steps returns at once, with what was loaded so far left in
// place.
short Reco::initFromFile(rwini::IniTyped<char>& ini, const char* imageFile, LayerMode mode, bool autoLayerRequested)
{
    short rc = readMetadata(ini);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to load metadata: %s.", errStr(rc));
        return rc;
    }
    rc = readFrameStack(ini, imageFile);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to load framestack: %s.", errStr(rc));
        return rc;
    }
    bool hasAl = false;
    {
        utils::Writeable<StackPrcStatus> s(stackStatus);
        // The auto layer is kept only if the caller asks for it and the stored stack has one.
        // Otherwise its index is reset, so that later code does not pick it up.
        hasAl = autoLayerRequested && s->getAutoLayerIdx() >= 0;
        if (!hasAl)
            s->resetAutoLayerIdx();
    }
    xray::orvex::ImagingConfig config;
    {
        utils::Writeable<Data> d(data);
        // Both single-layer modes turn a stored multi-layer session into a single-layer one. An
        // angle-mode session keeps its flag whatever mode is asked for.
        if (!d->isAngleMode && (mode == LAYER_MODE_MULTI_AS_SINGLE || mode == LAYER_MODE_SINGLE))
            d->isMultiLayer = false;
        d->isAlReqEnabled = hasAl;
        d->isAlConfigured = hasAl;
        // Copied out so that installCropperFactory runs after the write access to the data has
        // ended.
        config = d->imagingConfig;
    }
    installCropperFactory(config);
    return VEXIL_OK;
}

// ---- exposure-quality value

Sptr<preprc::XqvWorker> Reco::buildXqvWorkerAndSetCenterLayerRawRois()
{
    // Hands back a worker that has not been started; calcXqvFromCenterLayer builds one the same
    // way and runs it too.
    return buildXqvWorker(getCenterLayerIdx());
}

// Prepares the calculation without starting it. Where no value can be calculated it returns a null
// worker and not a null pointer, so the caller can call run() without a check.
Sptr<preprc::XqvWorker> Reco::buildXqvWorker(int centerIdx)
{
    {
        // The old value is cleared before the early returns below, so a result of an earlier
        // exposure cannot pass for this one. The same mutex goes to the facade, so this reset and
        // the facade share one lock.
        std::lock_guard<std::mutex> lock(xqvMutex);
        stack.xqv.set(0.0);
    }
    if (!VexilIni::getItem(CALCULATE_XQV_ENABLED)) {
        VLOG(LS_INFO, "XQV calculation disabled, result will be 0.");
        return Sptr<preprc::XqvWorker>(new preprc::XqvNullWorker);
    }
    // Runs before the angle-mode test, so the raw regions are set for angle-mode stacks as well,
    // though not when the calculation is disabled.
    stack.setYcollimatedRawRois(centerIdx);
    const Data d = getDataCopy();
    if (d.isAngleMode) {
        VLOG(LS_INFO, "No xqv support for anglemode.");
        return Sptr<preprc::XqvWorker>(new preprc::XqvNullWorker);
    }
    xray::orvex::ChassisKind chassis = d.imagingConfig.chassisKind;
    // Only -1 is replaced; -2, which readMetadata lets through, reaches the builder unchanged.
    if (chassis == -1) {
        VLOG(LS_WARN, "Orvex chasistype undefined, using orig as a default.");
        chassis = 0;
    }
    const Sptr<preprc::XqvCalculator> calculator(hovland::XqvCalculatorHovlandBuilder::build(chassis));
    // The checked at() makes an index outside the stack throw here; calcXqvFromLayer catches and
    // logs it.
    const Sptr<preprc::XqvWorkerDataFacade> facade(
        new XqvWorkerStudyFacade(stack, stack.layers.at(static_cast<std::size_t>(centerIdx)), xqvMutex));
    VLOG(LS_TRACE, "Calculating xqv from layer: %d.", centerIdx);
    return Sptr<preprc::XqvWorker>(new preprc::XqvThreadWorker(calculator, facade, LogGlobal::get()));
}

void Reco::calcXqvFromCenterLayer()
{
    calcXqvFromLayer(getCenterLayerIdx());
}

// Exceptions end here with a log entry. processMsgImage calls this while it takes in the first
// image, and a failed quality value must not cost that image.
void Reco::calcXqvFromLayer(int centerIdx)
{
    try {
        const Sptr<preprc::XqvWorker> worker = buildXqvWorker(centerIdx);
        // Covers both the replacement and the start, so that two callers cannot swap the worker
        // between them. The worker is built before the lock is taken. The join of an earlier
        // worker, however, happens while the lock is held.
        std::lock_guard<std::mutex> lock(xqvWorkerMutex);
        xqvWorker = worker; // an earlier worker joins as it goes
        xqvWorker->run();
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "XQV calculation failed: %s.", e.what());
    } catch (...) {
        VLOG(LS_FATAL, "XQV calculation failed.");
    }
}

// ---- the X-ray unit's metadata

short Reco::decodeOrvexMetadata(utils::Writeable<Data>& d)
{
    // Walks the records once, in stored order, and the order matters: record 24 selects the
    // exposure that the exposure records after it write to. The caller's write access to the data
    // is used throughout. The readable lines are gathered and logged as one block at the end.
    LogStrStream text;
    text.print(LS_TRACE, __func__, __FILE__, __LINE__, LC_COM, "Orvex metadata:");
    std::ostringstream lines;
    Exposure scratch;
    int exposureIdx = -1; // -1: the scratch exposure
    // Looks the exposure up by index at each use. A kept reference could dangle, because record 24
    // may resize the list. Exposure values that arrive before a valid record 24 land in the
    // scratch exposure and are gone on return.
    auto exposure = [&]() -> Exposure& {
        return exposureIdx < 0 ? scratch : stack.exposures.at(static_cast<std::size_t>(exposureIdx));
    };

    const std::string& meta = d->orvexMeta;
    // The sequence takes its length as int, so a longer size is capped before the cast and cannot
    // turn negative.
    const int len = static_cast<int>(std::min<std::size_t>(meta.size(), 0x7fffffff));
    const utils::BinMsgSeqT<BinMsg> seq(meta.data(), len);
    auto it = seq.begin();
    try {
        for (; it != seq.end(); ++it) {
            // Values are read within the record: its buffer would reach into the next ones.
            BinMsg f(it->buf(), it->msgLen(), false);
            f.decode();
            try {
                lines << f.toStr();
            } catch (const std::exception&) {
                // A record that cannot be printed costs just its log text; the steps below still
                // look at it.
                lines << f.msgIndex() << ": " << f.msgName() << " <value missing>";
            }
            if (!f.isValid()) {
                lines << "\n";
                continue;
            }
            // Each numeric record is read as its declared type; one declared without a value sets nothing.
            auto setInt = [&f](Var<int>& var) {
                if (const std::optional<double> v = number(f))
                    var.set(static_cast<int>(*v));
            };
            auto setDouble = [&f](Var<double>& var) {
                if (const std::optional<double> v = number(f))
                    var.set(*v);
            };
            // The second argument says which reading means true. For half height it is true, so a
            // sent 0 sets the flag; for isTranstomo it is false, so a sent 0 clears the flag and a
            // sent 1 sets it.
            auto setFlag = [&f](Var<bool>& var, bool whenZero) {
                if (const std::optional<double> v = number(f))
                    var.set((*v == 0) == whenZero);
            };
            switch (f.msgId()) {
            case 2: lines << " => " << errorText(f); break;
            case 3: {
                // Bytes behind the tail: with 100 bytes in all, the tail at offset 90 and 8 bytes
                // long, 100 - 90 - 8 = 2 remain. They are reported, but the walk does not stop
                // here and goes on to what follows.
                const int after = len - it.offset() - it->msgLen();
                if (after > 0)
                    VLOG(LS_NOTE, "Tail encountered, but %d bytes after it.", after);
                break;
            }
            case 4: setInt(stack.prog); break;
            case 8:
                if (const std::optional<double> v = number(f))
                    stack.slices.push_back(static_cast<int>(*v));
                break;
            case 11: setInt(stack.cephFilmSize); break;
            case 12:
            case 13:
                if (const std::optional<double> v = number(f)) {
                    // A sent 0 is stored as 2, and the log line shows the stored code beside the
                    // raw one.
                    const int jaw = jawCode(static_cast<int>(*v));
                    (f.msgId() == 12 ? stack.jawSize : stack.jawGeom).set(jaw);
                    lines << " => interpreted as: " << jaw;
                }
                break;
            case 14: {
                SegmentMask x;
                SegmentMask y;
                // Both masks are built before either is stored, so a throw while reading the
                // second word leaves the stored pair as it was.
                x.assign(f.argArr<unsigned short>(0), 5);
                y.assign(f.argArr<unsigned short>(1), 3);
                stack.segMaskX.set(x);
                stack.segMaskY.set(y);
                lines << " =>  X=" << x.toStr() << ", Y=" << y.toStr() << " (1 = dark)";
                break;
            }
            case 15: setInt(stack.patientSize); break;
            case 16: setInt(stack.tmjAngleLeft); break;
            case 17: setInt(stack.tmjPosLeft); break;
            case 18: setFlag(exposure().isHalfHeight, true); break;
            case 19: setFlag(exposure().isLowerJaw, true); break;
            case 20: setInt(exposure().jawSide); break;
            case 21: setInt(exposure().targetTooth); break;
            case 22: setDouble(exposure().layerMm); break;
            case 23: setDouble(exposure().sliceDist); break;
            case 24:
                if (const std::optional<double> v = number(f)) {
                    // The value is an index, so the list grows to one more than it: index 2 on an
                    // empty list gives three entries, with 0 and 1 at their defaults. The list is
                    // not shrunk, so going back to a lower index keeps the later exposures.
                    const int n = static_cast<int>(*v);
                    if (n < 4) {
                        if (stack.exposures.size() < static_cast<std::size_t>(n) + 1)
                            stack.exposures.resize(static_cast<std::size_t>(n) + 1);
                        exposureIdx = n;
                    } else {
                        VLOGC(LS_ERR, LC_COM, "Invalid sliceIdx: %d, dropped.", n);
                        // Back to the scratch exposure, so that the values belonging to a dropped
                        // index do not overwrite the exposure selected before it.
                        exposureIdx = -1;
                    }
                }
                break;
            case 25: setDouble(exposure().slicePosX); break;
            case 26: setDouble(exposure().slicePosY); break;
            case 27: setInt(exposure().sliceAngle); break;
            case 28: {
                // The record holds x, width, y, height, while Rect takes x, y, width, height.
                const int x = f.argArr<unsigned short>(0);
                const int w = f.argArr<unsigned short>(1);
                const int y = f.argArr<unsigned short>(2);
                const int h = f.argArr<unsigned short>(3);
                stack.cephSizes.set(imgt::Rect(x, y, w, h));
                break;
            }
            case 29:
                if (const std::optional<double> v = number(f))
                    stack.kV.set(*v / 10.0);
                break;
            case 30:
                if (const std::optional<double> v = number(f))
                    stack.mA.set(*v / 10.0);
                break;
            case 31: setDouble(stack.totalExptimeMs); break;
            case 32: d->snHovland = f.arg<std::string>(); break;
            case 35: setInt(stack.mag); break;
            case 37: setInt(stack.tmjAngleRight); break;
            case 38: setInt(stack.tmjPosRight); break;
            case 43: setFlag(stack.isTranstomo, false); break;
            case 44: {
                unsigned char b[4] = {0, 0, 0, 0};
                f.argArr<unsigned char>(b, 4);
                d->swOrvex = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                             std::to_string(b[3]);
                break;
            }
            case 45:
            case 46: {
                const std::wstring name = utf16Be(f);
                (f.msgId() == 45 ? stack.nameProgMain : stack.nameProgSub).set(name);
                lines << " => " << utils::makePrintableStr(name);
                break;
            }
            case 48: setDouble(stack.dap); break;
            case 49:
                if (const std::optional<double> v = number(f))
                    stack.panLayerPos.set(static_cast<int>(std::lround(*v / 10.0)));
                break;
            case 53: setFlag(stack.isAutofocusExp, false); break;
            case 55: setDouble(stack.mas); break;
            case 58: setInt(stack.eq); break;
            case 85: setInt(stack.pulsedWideBeam); break;
            case 86:
                if (const std::optional<double> v = number(f))
                    stack.pulsedImageWidth.set(static_cast<float>(*v));
                break;
            case 255:
                // Logged and not stored, so the chassis kind in the imaging configuration stays as
                // it was.
                if (const std::optional<double> v = number(f))
                    VLOG(LS_TRACE, "Dropped chassistype: %d.", static_cast<int>(*v));
                break;
            // Other ids set nothing, but their text is already in the log lines.
            default: break;
            }
            lines << "\n";
        }
    } catch (...) {
        // What was gathered so far is logged before the exception goes on, so the log shows how
        // far the decoding came. Values set by earlier records stay set.
        lines << "\n";
        text.dump(lines.str().data(), static_cast<int>(lines.str().size()));
        LogGlobal::get()->dump(text.stream());
        throw;
    }
    // A broken end is only a warning: the records before it keep their effect and the method still
    // returns VEXIL_OK. The rest is logged as hex from where the walk stopped, and the lower bound
    // of 0 keeps a negative offset from pointing before the buffer.
    if (it.result() != 0) {
        const int at = std::max(0, it.offset());
        VLOG(LS_WARN, "Invalid end of orvex meta: %s.", utils::binToHex(meta.data() + at, len - at, false).c_str());
    }
    const std::string all = lines.str();
    text.dump(all.data(), static_cast<int>(all.size()));
    LogGlobal::get()->dump(text.stream());
    return VEXIL_OK;
}

} // namespace vexil::sensor::reco
