// The line-sensor device base: construction, sensor geometry and the small queries of the class.
#include "legacy/vhdev/VhZyrex2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// Image rows of one z4 CCD by binning 1 .. 4, and the prescan rows by register index.
constexpr int kZyrex4Pixels[5] = {0, 1542, 774, 518, 390};
// Only indexes 0 to 7 are valid; getPrescanPixels checks the range before it reads this table.
constexpr int kZyrex4PostscanPixels[8] = {0, 4, 8, 16, 32, 64, 128, 256};

constexpr ini::IniItemSec<int> kPreviewNoiseLevel{"PREPRC", "Zyrex4PreviewNoiseLevelBin1", 10};
constexpr ini::IniItemSec<double> kPreviewGamma{"PREPRC", "Zyrex4PreviewGamma", 0.5};
constexpr ini::IniItemSec<double> kPreviewClipBlack{"PREPRC", "Zyrex4PreviewClipBlack", 0.01};
constexpr ini::IniItemSec<double> kPreviewClipWhite{"PREPRC", "Zyrex4PreviewClipWhite", 0.001};

} // namespace

std::string CVhZyrex2::Calseq::toStr() const
{
    // Nine ints of at most 11 characters each plus the fixed text stay well below 400, so the line
    // is never cut.
    char buf[400];
    std::snprintf(buf, sizeof buf, "SeqW:%d (%d-%d), NormW: %d (%d-%d), SlowW: %d (%d-%d)", seqW, seqBegin, seqEnd,
                  normW, normBegin, normEnd, slowW, slowBegin, slowEnd);
    return buf;
}

PreviewImageConfig::~PreviewImageConfig() = default;

unsigned short PreviewImageConfig::getNoiseLevel() const
{
    // The setting is returned as read, with no scaling by the current binning. The cast keeps only
    // the low 16 bits, so -1 would come back as 65535.
    return static_cast<unsigned short>(VexilIni::getItem(kPreviewNoiseLevel));
}

double PreviewImageConfig::getGamma() const { return VexilIni::getItem(kPreviewGamma); }
double PreviewImageConfig::getClipBlack() const { return VexilIni::getItem(kPreviewClipBlack); }
double PreviewImageConfig::getClipWhite() const { return VexilIni::getItem(kPreviewClipWhite); }

// Width, height and binning start at 0, which the queries below treat as not yet known: rawView
// gives an empty image and getCcdWidth gives -1. FPGA version 0 selects the older-generation
// branches until a real version is set. Members are initialised in the header's declaration order,
// so keep this list in step with it.
CVhZyrex2::CVhZyrex2()
    : m_beamcheckExcludedRows(0),
      m_CephOrientation(1),
      m_cephRealOrientation(-1),
      m_raw_image2(nullptr),
      m_secondReadPending(0),
      m_FPGAVersion(0),
      m_partialCalibrations(0),
      m_slicesReordered(0),
      m_testSeqCount(1),
      m_beamCount(0),
      m_beamX{},
      m_raw_width(0),
      m_raw_height(0),
      m_cal_width(0),
      m_binning(0),
      m_ccd_total_pixels(0),
      m_ccd_prescan_pixels(0),
      m_no_ccds(0),
      m_ccd_width(0),
      m_xStart(0),
      m_xEnd(0),
      m_agcCalLoaded(false),
      m_AGCEnabled(0),
      m_adInitValue(0),
      m_elOffset{},
      m_agcFactor{},
      m_testSeqLen(0),
      m_testSeqTail(0),
      m_col_counter(0),
      m_totalWidth(0),
      m_use_soft_tissue(false),
      m_partialCount(0),
      m_logLUTX(0),
      m_calPathFmt{},
      m_calSuffixFmt{},
      m_calFmtSpare{},
      m_calDir{},
      m_maxIntegr(0),
      m_saturationLimit(0),
      m_maxLevel(0),
      m_cephYLowTop(0),
      m_cephOffsetX(0),
      m_cephOffsetY(0),
      m_Zyrex2CamType(255),
      m_y_start(0),
      m_cephBottomLimit(0),
      m_y_stop(0),
      m_x_start(0),
      m_lutShift(-10000.0),
      m_autofocus(0),
      m_rampMode(0),
      m_caliArg1(-1),
      m_caliArg2(-1),
      m_patientSize(-32767),
      m_segMaskX(0),
      m_segMaskY(0),
      m_jaw_upperLower{2, 2, 2, 2},
      m_sensitivity(-1.0),
      m_D(0),
      m_EQN(0),
      m_div(1.0),
      m_image_size{},
      m_program(-32767),
      m_columnLength(0),
      m_postCalibrated(false),
      m_cephCollimationMm{0, 270, 0, 300},
      m_kV(0),
      m_mA(0),
      m_expTimeMs(0),
      m_DAP(0),
      m_kVs{},
      m_mAs{},
      m_exptimes{},
      m_jawgeom(-32767),
      m_layermmValue(-32767),
      m_slice_pos_x{},
      m_slice_pos_y{},
      m_sliceDistance{},
      m_layermm{},
      m_slice_angle{-32767, -32767, -32767, -32767},
      m_jaw_side{-32767, -32767, -32767, -32767},
      m_jaw_shape{-32767, -32767, -32767, -32767},
      m_targetTooth{-32767, -32767, -32767, -32767},
      m_jaw_size{-32767, -32767, -32767, -32767},
      m_tmjangle_left(-32767),
      m_tmjangle_right(-32767),
      m_tmjpos_left(-32767),
      m_tmjpos_right(-32767),
      m_tmjangles_left{},
      m_tmjangles_right{},
      m_tmjposs_left{},
      m_tmjposs_right{},
      m_jawsize(-32767),
      m_deviceBurnLetterX{},
      m_deviceBurnLetterY{},
      m_orvexChasisType(0),
      m_newGui(false),
      m_hovlandMode(0),
      m_kestraCalHeight(0),
      m_noCephStitch(false)
{
    // The directory goes through "%s" so that a percent sign in it is not taken as a format. A
    // path longer than 255 characters is cut to fit the field.
    std::snprintf(m_calPathFmt, sizeof m_calPathFmt, "%s", VexilIni::getDirCalibFiles().c_str());
}

CVhZyrex2::~CVhZyrex2() = default;

// These three defaults accept the call and do nothing, so a device without such a step still
// reports success. exposureDone leaves *done untouched.
short CVhZyrex2::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }
short CVhZyrex2::exposureEnabled(short) { return VEXIL_OK; }
short CVhZyrex2::exposureDone(short*) { return VEXIL_OK; }

bool CVhZyrex2::isceph() const { return false; }

void CVhZyrex2::setDtyp(const std::string& dtyp) { m_dtyp = dtyp; }

// Reads the directory from the settings on each call rather than using the copy made by the
// constructor. On an empty setting, a null buffer or a short one it logs and returns false before
// writing to buf.
bool CVhZyrex2::GetCalibPath(char* buf, int len)
{
    const std::string dir = VexilIni::getDirCalibFiles();
    if (dir.empty()) {
        VLOG(LS_ERR, "Failed to get calfile dir.");
        return false;
    }
    // The extra 1 is for the terminating zero: a directory of 20 characters needs len 21. A null
    // buf ends in the same message, whatever len is.
    if (!buf || len < static_cast<int>(dir.size()) + 1) {
        VLOG(LS_ERR, "Too long calfile dir: %d, maxlen: %d.", static_cast<int>(dir.size()), len);
        return false;
    }
    return utils::cpyStr(dir, buf, len) == 0;
}

// The spare name format is never searched for; formatting it would only risk a format that does not
// take the binning.
int CVhZyrex2::FindSomeCalFile(char*) { return 0; }

// An exact match: version 11 or 12 counts as an older generation here, although isZyrexAtLeast0xC
// accepts it.
bool CVhZyrex2::isZyrex4() const { return m_FPGAVersion == 10; }

// True for versions 0 to 12, so for z4 (10) and also for the initial 0, before a unit has reported
// its version.
bool CVhZyrex2::isZyrexAtLeast0xC() const { return m_FPGAVersion <= 12; }

// With 16 prescan rows, binning 1 gives 16 + 1542 = 1558 and binning 2 gives 16 + 774 = 790. The
// prescan count comes from m_ccd_prescan_pixels, so that must be set first.
int CVhZyrex2::getCcdTotalHeight() const
{
    if (!isZyrex4() || m_binning < 1 || m_binning > 4)
        return -1;
    return m_ccd_prescan_pixels + kZyrex4Pixels[m_binning];
}

// Integer division drops the remainder: z4 gives 128, 64, 42, 32 for binning 1 to 4, older sensors
// 281, 140, 93, 70. Only z4 has an upper limit on the binning; the lower check also prevents a
// division by zero.
int CVhZyrex2::getCcdWidth() const
{
    if (isZyrex4())
        return m_binning >= 1 && m_binning <= 4 ? 128 / m_binning : -1;
    return m_binning >= 1 ? 281 / m_binning : -1;
}

// The index matters for z4 only, where it picks a table entry: 3 gives 16. Older sensors ignore it
// and derive the count from the binning: 12, 6, 4, 3 for binning 1 to 4.
int CVhZyrex2::getPrescanPixels(int index) const
{
    if (isZyrex4())
        return index >= 0 && index <= 7 ? kZyrex4PostscanPixels[index] : -1;
    return m_binning >= 1 ? 12 / m_binning : -1;
}

int CVhZyrex2::getBinning(int index) const
{
    // As unsigned, a negative index becomes a huge number, so one comparison rejects both ends. On
    // z4, index 0 also yields -1 and looks the same as a rejected index.
    if (static_cast<unsigned>(index) > 4u)
        return -1;
    return isZyrex4() ? index - 1 : index;
}

// Neither register function writes to its output arguments; callers can rely only on the return
// value.
int CVhZyrex2::Z4_getRegStr(const char*, char*, int&) { return 0; }
int CVhZyrex2::Z4_getRegVal(const char*, int&) { return -4; }

bool CVhZyrex2::Z4_isImageRow(int row, int ccdH, int d)
{
    return sensor::z4::isImageRow(row, ccdH, d);
}

// Checks every array first, then writes the row file, then the column file; the first failure sets
// the code and skips the rest. -3 is a short line map, -4 another short array, -2 a failed row
// file, -1 a failed column file. With -1 the row file has already been written.
int CVhZyrex2::Z4_dumpCalData(int n)
{
    char name[64];
    const std::string dir = VexilIni::getDirImages();
    std::snprintf(name, sizeof name, "img%d_bin%d_profileY.txt", n, m_binning);
    // The name is appended directly, so the directory has to bring its own trailing separator.
    const std::string pathY = dir + name;
    std::snprintf(name, sizeof name, "img%d_bin%d_profileX.txt", n, m_binning);
    const std::string pathX = dir + name;
    // Negative sizes are clamped to 0 first, because converted to size_t they would become
    // enormous and the loops below rely on these bounds.
    const std::size_t h = static_cast<std::size_t>(std::max(m_raw_height, 0));
    const std::size_t w = static_cast<std::size_t>(std::max(m_raw_width, 0));
    int rc = 0;
    if (m_LineMapNoncal.size() < h)
        rc = -3;
    else if (m_RowStates.size() < h || m_Gain.size() < h || m_darkK.size() < h || m_darkOffset.size() < h ||
             m_integrTimes.size() < w)
        rc = -4;
    if (rc == 0) {
        std::string text = "yRaw\tyCal\tState\tGain\tDark_k\tDark_offset\n";
        char line[160];
        for (std::size_t y = 0; y < h; ++y) {
            std::snprintf(line, sizeof line, "%d\t%d\t%d\t%f\t%f\t%f\n", static_cast<int>(y), m_LineMapNoncal[y],
                          m_RowStates[y], static_cast<double>(m_Gain[y]), static_cast<double>(m_darkK[y]),
                          static_cast<double>(m_darkOffset[y]));
            text += line;
        }
        if (utils::writeWholeFile(pathY, text) != 0) {
            VLOG(LS_INFO, "Failed to open %s", pathY.c_str());
            rc = -2;
        }
    }
    if (rc == 0) {
        // Missing offsets are shown as 0 instead of failing the dump. They belong to CCDs, not
        // columns, so the same two values repeat on each line.
        auto el = [this](std::size_t i) {
            return static_cast<double>(i < m_z4ElOffsets.size() ? m_z4ElOffsets[i] : 0.0f);
        };
        std::string text = "xRaw\tTime_tdi\tElOffset[0]\tElOffset[1]\n";
        char line[160];
        for (std::size_t x = 0; x < w; ++x) {
            std::snprintf(line, sizeof line, "%d\t%f\t%f\t%f\n", static_cast<int>(x),
                          static_cast<double>(m_integrTimes[x]), el(0), el(1));
            text += line;
        }
        if (utils::writeWholeFile(pathX, text) != 0) {
            VLOG(LS_INFO, "Failed to open %s", pathX.c_str());
            rc = -1;
        }
    }
    char msg[1200];
    if (rc == 0)
        std::snprintf(msg, sizeof msg, "Dumped caldata to files: %s, %s", pathX.c_str(), pathY.c_str());
    else
        std::snprintf(msg, sizeof msg, "Failed to dump caldata (code %d) to files: %s, %s", rc, pathX.c_str(),
                      pathY.c_str());
    // The finished message is passed as an argument, so percent signs in the paths are not read as
    // formats.
    VLOG(LS_INFO, "%s", msg);
    return rc;
}

// The pointer leads into m_modeTable itself: changes through it alter the table, and the caller
// must not free it.
ModeEntry* CVhZyrex2::selectedModeRecord()
{
    const int m = m_nSelectedModeIndex;
    return m >= 0 && m < MAX_MODES ? &m_modeTable[m] : nullptr;
}

imgt::ImageT2<unsigned short> CVhZyrex2::rawView() const
{
    if (!m_pRawImage || m_raw_width < 1 || m_raw_height < 1)
        return imgt::ImageT2<unsigned short>();
    // Nothing is copied: writes through the view change the raw buffer, even though this method is
    // const, and the view must not outlive that buffer.
    return imgt::ImageT2<unsigned short>(m_pRawImage, static_cast<unsigned long>(m_raw_width),
                                         static_cast<unsigned long>(m_raw_height), imgt::ByReference);
}

void CVhZyrex2::ParamSink::number(long id, double value)
{
    // Gives the call a valid record to point at when there is no record array. The counters are
    // passed by address, so that successive calls can continue where the last one stopped.
    VexilParam none{};
    addDoubleIfSpace(id, value, &usedBytes, recordBytes, &status, records ? records + *filled : &none, filled);
}

void CVhZyrex2::ParamSink::text(long id, const std::wstring& value)
{
    VexilParam none{};
    // Serves the same purpose for a missing string area. Otherwise the text goes in at offset
    // usedText, behind the strings already stored.
    char noText = 0;
    addStringIfSpace(id, value.c_str(), &usedBytes, &usedText, recordBytes, stringBytes, &status,
                     records ? records + *filled : &none, strings ? strings + usedText : &noText, filled);
}

} // namespace vexil
