/*
 * Sorts bad pixels into nine lists by how many good neighbours each has, and stores the
 * neighbours' mean with the position. Both constructors end in classifyAndEstimateBads; the one
 * taking map pointers first converts them to coordinates. The map and image are only read, so no
 * estimate influences another and the order of positions affects only the order within a class.
 */
#include "imgt/filter/qualityClasses.h"

#include <sstream>

namespace imgt::filter {
namespace {

std::vector<PointT<int>> entriesToPositions(const ImageT2<unsigned char>& badMap,
                                            const std::vector<unsigned char*>& mapEntries)
{
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(badMap.dataRowLength());
    std::vector<PointT<int>> out;
    out.reserve(mapEntries.size());
    // Leaves before the division by the row length below.
    if (rl == 0)
        return out;
    const unsigned char* first = badMap.origin();
    for (const unsigned char* e : mapEntries) {
        // The offset counts whole stored rows, so it is split by row length, not width: with rows
        // of 100, offset 205 is x 5, y 2.
        const std::ptrdiff_t off = e - first;
        out.emplace_back(static_cast<int>(off % rl), static_cast<int>(off / rl));
    }
    return out;
}

} // namespace

QualityClasses::QualityClasses(const ImageT2<unsigned char>& badMap, const ImageT2<unsigned short>& img,
                               const std::vector<PointT<int>>& positions)
{
    classifyAndEstimateBads(badMap, img, positions);
}

QualityClasses::QualityClasses(const ImageT2<unsigned char>& badMap, const ImageT2<unsigned short>& img,
                               const std::vector<unsigned char*>& mapEntries)
{
    classifyAndEstimateBads(badMap, img, entriesToPositions(badMap, mapEntries));
}

void QualityClasses::classifyAndEstimateBads(const ImageT2<unsigned char>& badMap,
                                             const ImageT2<unsigned short>& img,
                                             const std::vector<PointT<int>>& positions)
{
    classes.clear();
    // A pixel has 0 to 8 neighbours, so nine classes make every n a valid index. Clearing first
    // matters, because resize alone would keep old entries.
    classes.resize(9);
    const int w = img.w();
    const int h = img.h();
    // Every neighbour read lies inside the image, which the map covers (checked once here).
    if (badMap.w() < w || badMap.h() < h)
        IMGT_RAISE("Badmap: %s does not cover image: %s.", badMap.toStr().c_str(), img.toStr().c_str());
    // Map and image may differ in row length, so each is addressed with its own.
    const std::size_t mrl = badMap.dataRowLength();
    const std::size_t irl = img.dataRowLength();
    for (const PointT<int>& p : positions) {
        unsigned n = 0;
        // Good neighbours 10 and 11 give n = 2 and (21 + 1) / 2 = 11. Only neighbours are
        // bounds-checked there, so p itself must lie inside the image.
        const unsigned short est = goodNeighbourMean(badMap.origin(), mrl, img.origin(), irl, w, h, p.x, p.y, n);
        classes[n].emplace_back(est, p);
    }
}

std::string QualityClasses::str() const
{
    std::ostringstream os;
    os << "Good neighbours: ";
    for (std::size_t k = 0; k < classes.size(); ++k)
        os << (k ? ", " : "") << '[' << k << "]: " << classes[k].size();
    return os.str();
}

} // namespace imgt::filter
