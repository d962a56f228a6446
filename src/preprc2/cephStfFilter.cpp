/*
 * Runs the wedge search and lift of cephWedge.h as a configurable filter. initWith copies the
 * settings, validateConfig brings the gamma into range, and process uses the stored values as they
 * are, so the calls belong in that order. process hands liftInverted a callback to applyCephWedge,
 * which adds this filter's target maximum and debug output.
 */
#include "preprc2/cephStfFilter.h"

#include <ostream>

#include "preprc2/cephWedge.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc2 {

namespace {

constexpr ErrC kThrew = static_cast<ErrC>(5);

} // namespace

CephStcFilter::CephStcFilter(LogBase* log) : Filter(log) {}

CephStcFilter::~CephStcFilter() = default;

void CephStcFilter::initWith(const CephStfConfig& config)
{
    Filter::initWith(config);
    gamma = config.getGamma();
    edgeThreshold = config.getEdgeThreshold();
    marginLimit = config.getMarginLimit();
}

bool CephStcFilter::validateConfig()
{
    Filter::validateConfig();
    // correctGamma returns true when it changed the value, hence the negation. A disabled filter
    // skips the call and keeps its gamma as configured.
    return !(getEnabled() && cephwedge::correctGamma(gamma, *log()));
}

ErrC CephStcFilter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    const int bits = img.image.pixelBitness();
    if (bits != 12) {
        FLOG(LS_ERR, "Incorrect src image depth: %d.", bits);
        return ERRC_DEPTH;
    }
    // The callback runs between the two inversions, so applyCephWedge and its dump see the
    // inverted image.
    const cephwedge::Outcome out = cephwedge::liftInverted(
        img.image, edgeThreshold, marginLimit,
        [this](imgt::ImageT2<unsigned short>& i, int x0, int x1) { applyCephWedge(i, x0, x1, gamma); }, *log());
    // Written for every outcome, including a failed search.
    if (getDebugLevel() > 0)
        saveTmpImg(img.image, "_stf_done");
    switch (out) {
    case cephwedge::LIFTED:
        return ERRC_DONE;
    case cephwedge::NOT_FOUND:
        return ERRC_NO_MAPPING;
    default:
        return kThrew;
    }
}

int CephStcFilter::findCephWedge(const imgt::ImageT2<unsigned short>& img, unsigned short edgeLim,
                                 unsigned short marginLim, imgt::PointT<int>& left, imgt::PointT<int>& right) const
{
    return cephwedge::find(img, edgeLim, marginLim, left, right, *log());
}

int CephStcFilter::applyCephWedge(imgt::ImageT2<unsigned short>& img, int x0, int x1, double g) const
{
    cephwedge::TablePath tables;
    // Left empty at lower levels, which tells lift to write no tables.
    if (getDebugLevel() > 2)
        tables = [this](const char* suffix) { return makeTmpFileName(suffix, "xls"); };
    cephwedge::lift(img, x0, x1, g, getTgtMax(), tables);
    if (getDebugLevel() > 1)
        saveTmpImg(img, "_stf_wedge");
    return 0;
}

void CephStcFilter::tempFileNames(std::vector<std::string>& names) const
{
    for (const char* n : {"_stf_wedge.tif", "_stf_done.tif", "_stf_wedgeLUT.xls", "_stf_wedgeLevels.xls"})
        names.push_back(n);
}

std::string CephStcFilter::name() const
{
    return "Ceph STF";
}

std::string CephStcFilter::toStr() const
{
    return makeStr(*this);
}

void CephStcFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "gamma: " << gamma << ", " << "edgeThreshold: " << edgeThreshold << ", "
       << "marginLimit: " << marginLimit;
}

} // namespace vexil::preprc2
