/*
 * Brightens the soft-tissue zone of a 12-bit ceph image, with the search and the curve left to
 * preprc2::cephwedge. loadConfig fills the gamma and the two limits, the owner sets tgtMax, and
 * process then hands dst to liftInverted, giving it a callback into applyCephWedge for the lift
 * between the columns found. Going through that method supplies the stage's own gamma, output
 * maximum and debug tables. findCephWedge runs the search alone, on an image that is already
 * inverted.
 */
#include "preprc/cephStf.h"

#include <ostream>

#include "core/vexiliniClass.h"
#include "preprc2/cephWedge.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc {

CephStcFilter::CephStcFilter(LogBase& log) : BaseFilter(log) {}

int CephStcFilter::loadConfig(SensorDevType type, int prog)
{
    const char* section = getSectionName(type, prog);
    isEnabled(VexilIni::getItem(section, ini::STF_ENABLED));
    debugLevel(readDebugLevel());
    gamma = VexilIni::getItem(section, ini::STF_SCALE);
    edgeThreshold = static_cast<unsigned short>(VexilIni::getItem(section, ini::STF_EDGE_THRESHOLD));
    marginLimit = static_cast<unsigned short>(VexilIni::getItem(section, ini::STF_MARGIN_LIMIT));
    // correctGamma changes the member itself. A gamma of 12 becomes 10 and gives 2 in an enabled
    // stage; a disabled one keeps 12 and returns 0, because && stops before the call.
    return isEnabled() && preprc2::cephwedge::correctGamma(gamma, *log()) ? 2 : 0;
}

int CephStcFilter::process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    // Tested before dst is written, so that a refused source leaves dst as it was.
    const int bits = src.pixelBitness();
    if (bits != 12) {
        FLOG(LS_ERR, "Incorrect src image depth: %d.", bits);
        return 4;
    }
    if (!sameView(src, dst))
        dst.assign(src);
    const preprc2::cephwedge::Outcome out = preprc2::cephwedge::liftInverted(
        dst, edgeThreshold, marginLimit,
        [this](imgt::ImageT2<unsigned short>& img, int left, int right) { applyCephWedge(img, left, right, gamma); },
        *log());
    // Written for every outcome of the lift, so after a failed search the dump shows dst as it was
    // left.
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(dst, "_stf_done");
    switch (out) {
    case preprc2::cephwedge::LIFTED:
        return 0;
    case preprc2::cephwedge::NOT_FOUND:
        return 5;
    default:
        return 3;
    }
}

int CephStcFilter::findCephWedge(const imgt::ImageT2<unsigned short>& img, unsigned short threshold,
                                 unsigned short limit, imgt::PointT<int>& left, imgt::PointT<int>& right) const
{
    return preprc2::cephwedge::find(img, threshold, limit, left, right, *log());
}

int CephStcFilter::applyCephWedge(imgt::ImageT2<unsigned short>& img, int left, int right, double g) const
{
    preprc2::cephwedge::TablePath tables;
    // At DEBUG_RESULTS and below, tables stays default-constructed and no table names are made.
    if (debugLevel() > DEBUG_RESULTS)
        tables = [this](const char* suffix) { return makeTmpFileName(suffix, "xls"); };
    preprc2::cephwedge::lift(img, left, right, g, tgtMax(), tables);
    if (debugLevel() > DEBUG_RESULTS)
        saveTmpImg(img, "_stf_wedge");
    return 0;
}

void CephStcFilter::tempFileNames(std::vector<std::string>& names) const
{
    for (const char* n : {"_stf_wedge.tif", "_stf_done.tif", "_stf_wedgeLUT.xls", "_stf_wedgeLevels.xls"})
        names.push_back(n);
}

std::string CephStcFilter::toStr() const
{
    return makeStr(*this);
}

std::ostream& operator<<(std::ostream& os, const CephStcFilter& f)
{
    return os << static_cast<const BaseFilter&>(f) << ", " << "gamma: " << f.gamma << ", "
              << "edgeThreshold: " << f.edgeThreshold << ", " << "marginLimit: " << f.marginLimit;
}

} // namespace vexil::preprc
