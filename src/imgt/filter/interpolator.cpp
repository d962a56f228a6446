#include "imgt/filter/interpolator.h"

#include <algorithm>
#include <cstring>

#include "imgt/exception.h"
#include "imgt/filter/qualityClasses.h"

namespace imgt::filter {
namespace {

// Neighbour indexes of the four opposite pairs: falling diagonal, rising diagonal,
// vertical, horizontal. A pair's perpendicular partner is its index xor 1.
constexpr int kPairs[4][2] = {{0, 7}, {2, 5}, {1, 6}, {3, 4}};

// out = make(entry, x, y) of each entry equal to 1 of area (view coordinates of the map) in raster
// order, in one pass; it stops after the row where their number passes limit. memchr finds the next
// entry; the kBlock entries from there on are taken without a branch on their value (dense maps are
// common here): each is written and kept by stepping on, so out always has room for one more row.
template <typename V, typename Make>
void collectBads(ImageT2<unsigned char>& map, const Rect& area, std::vector<V>& out, std::size_t limit, Make make)
{
    constexpr int kBlock = 16;
    const std::size_t rl = map.dataRowLength();
    const std::size_t room = static_cast<std::size_t>(std::max(area.w(), 0)) + kBlock;
    std::size_t n = 0;
    out.clear();
    for (int y = area.y(); y < area.y() + area.h() && n <= limit; ++y) {
        if (out.size() < n + room)
            out.resize(std::max(2 * out.size(), n + room));
        V* o = out.data() + n;
        unsigned char* const row = map.origin() + static_cast<std::size_t>(y) * rl;
        const int end = area.x() + area.w();
        for (int x = area.x(); x < end;) {
            const void* next = std::memchr(row + x, 1, static_cast<std::size_t>(end - x));
            if (!next)
                break;
            x = static_cast<int>(static_cast<const unsigned char*>(next) - row);
            for (const int stop = std::min(x + kBlock, end); x < stop; ++x) {
                *o = make(row + x, x, y);
                o += row[x] == 1;
            }
        }
        n = static_cast<std::size_t>(o - out.data());
    }
    out.resize(n);
}

} // namespace

Interpolator::Interpolator(const ImageT2<unsigned char>& map) : badMap(map.cloneView()), mapWidth(map.w())
{
    initOffsets();
}

Interpolator::Interpolator(ImageT2<unsigned char>& map, CopyByRefTag) : badMap(map), mapWidth(map.w())
{
    initOffsets();
}

void Interpolator::initOffsets()
{
    const int rl = static_cast<int>(badMap.dataRowLength());
    const int offs[8] = {-rl - 1, -rl, 1 - rl, -1, 1, rl - 1, rl, rl + 1};
    std::copy(offs, offs + 8, neighbourOffsets);
}

int Interpolator::getMaxBadCntEstimate(const ImageT2<unsigned short>& img)
{
    return 8 * std::max(img.h() + 1600, img.w());
}

int GenericInterpolator::getMaxBadCntEstimate(const ImageT2<unsigned short>& img)
{
    return img.w() * img.h();
}

void Interpolator::interpolate(ImageT2<unsigned short>& img)
{
    prcEdgeBads(img);
    prcMiddleBads(img);
    prcExtrapolate(img);
}

void Interpolator::prcEdgeBads(ImageT2<unsigned short>& img)
{
    const int w = img.w();
    const int h = img.h();
    if (w < 2 || h < 2 || badMap.w() != w || badMap.h() != h)
        IMGT_RAISE("Invalid args: img.size: %s, badmap.size: %s.", Size{w, h}.toStr().c_str(),
                   Size{badMap.w(), badMap.h()}.toStr().c_str());
    const std::ptrdiff_t irl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    const std::ptrdiff_t mrl = static_cast<std::ptrdiff_t>(badMap.dataRowLength());
    // Repairs p from its two neighbours step away on either side; in place, so a pixel
    // just repaired counts as good for the next one along the border.
    auto repair = [](unsigned short* p, unsigned char* m, std::ptrdiff_t pStep, std::ptrdiff_t mStep) {
        if (*m == 1 && m[-mStep] == 0 && m[mStep] == 0) {
            *p = static_cast<unsigned short>((static_cast<unsigned>(p[-pStep]) + p[pStep]) / 2);
            *m = 0;
        }
    };
    unsigned short* const img0 = img.origin();
    unsigned char* const map0 = badMap.origin();
    for (int x = 1; x <= w - 2; ++x) {
        repair(img0 + x, map0 + x, 1, 1);
        repair(img0 + (h - 1) * irl + x, map0 + (h - 1) * mrl + x, 1, 1);
    }
    for (int y = 1; y <= h - 2; ++y) {
        repair(img0 + y * irl, map0 + y * mrl, irl, mrl);
        repair(img0 + y * irl + w - 1, map0 + y * mrl + w - 1, irl, mrl);
    }
}

void Interpolator::prcMiddleBads(ImageT2<unsigned short>& img)
{
    const bool hasInterior = img.w() > 2 && img.h() > 2;
    const Rect interior = hasInterior ? Rect(1, 1, img.w() - 2, img.h() - 2) : Rect(0, 0, 0, 0);
    if (hasInterior && !badMap.box().contains(interior))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", badMap.toStr().c_str(), 1, 1, interior.w(),
                   interior.h());
    // Past the limit the number no longer matters: the collection stops there.
    const long long limit = 10LL * getMaxBadCntEstimate(img);
    std::vector<unsigned char*> list;
    if (hasInterior)
        collectBads(badMap, interior, list, limit < 0 ? 0 : static_cast<std::size_t>(limit),
                    [](unsigned char* e, int, int) { return e; });
    if (static_cast<long long>(list.size()) > limit)
        return;
    std::vector<unsigned char*> fixed;
    std::vector<unsigned char*> unfixed;
    for (;;) {
        interpolateOverOne(img, list, fixed, unfixed);
        list.swap(unfixed);
        if (!fixed.empty()) {
            if (list.empty())
                return;
            continue;
        }
        if (list.empty())
            return;
        interpolateOverTwo(img, list, fixed, unfixed);
        list.swap(unfixed);
        if (list.empty() || fixed.empty())
            return;
    }
}

void Interpolator::checkPairArgs(const ImageT2<unsigned short>& img, int minSide) const
{
    if (img.w() < minSide || img.h() < minSide || badMap.w() != img.w() || badMap.h() != img.h())
        IMGT_RAISE("Invalid args.");
}

namespace {

// Locates map entries in a map and an image of the same view size.
struct EntryLocator {
    const unsigned char* map0;
    unsigned short* img0;
    std::ptrdiff_t mrl;
    std::ptrdiff_t irl;
    int w;
    int h;

    // The image pixel of e, with e's position; null when e is not an interior pixel.
    unsigned short* locate(const unsigned char* e, int& x, int& y) const
    {
        const std::ptrdiff_t off = e - map0;
        if (off < 0)
            return nullptr;
        y = static_cast<int>(off / mrl);
        x = static_cast<int>(off % mrl);
        if (x < 1 || x > w - 2 || y < 1 || y > h - 2)
            return nullptr;
        return img0 + y * irl + x;
    }
};

EntryLocator makeLocator(ImageT2<unsigned short>& img, const ImageT2<unsigned char>& map)
{
    return EntryLocator{map.origin(), img.origin(), static_cast<std::ptrdiff_t>(map.dataRowLength()),
                        static_cast<std::ptrdiff_t>(img.dataRowLength()), img.w(), img.h()};
}

// The list to read: a copy when the caller passed an output vector as input.
const std::vector<unsigned char*>& inputList(const std::vector<unsigned char*>& bads,
                                             const std::vector<unsigned char*>& fixed,
                                             const std::vector<unsigned char*>& unfixed,
                                             std::vector<unsigned char*>& copy)
{
    if (&bads != &fixed && &bads != &unfixed)
        return bads;
    copy = bads;
    return copy;
}

// How a pass weighs its four directions (falling, rising, vertical, horizontal): with
// one, two or four found, the pixel is their sum over unit x count; with three, the
// one perpendicular to the missing one counts three times, each value first divided
// by preDiv, the weighted sum then by postDiv.
struct PassRule {
    unsigned unit;
    unsigned preDiv;
    unsigned postDiv;
};

// One pass over the entries: values(e, p, x, y, v, found) fills the four directions
// of the pixel p at (x, y). The map marks of the fixed pixels become 0 after the pass.
template <typename Values>
void runPairPass(ImageT2<unsigned short>& img, const ImageT2<unsigned char>& map,
                 const std::vector<unsigned char*>& bads, std::vector<unsigned char*>& fixed,
                 std::vector<unsigned char*>& unfixed, const PassRule& rule, Values values)
{
    std::vector<unsigned char*> copy;
    const std::vector<unsigned char*>& in = inputList(bads, fixed, unfixed, copy);
    fixed.clear();
    unfixed.clear();
    const EntryLocator loc = makeLocator(img, map);
    for (unsigned char* e : in) {
        int x = 0;
        int y = 0;
        unsigned short* p = loc.locate(e, x, y);
        unsigned v[4] = {0, 0, 0, 0};
        bool found[4] = {false, false, false, false};
        if (p)
            values(e, p, x, y, loc, v, found);
        const int k = found[0] + found[1] + found[2] + found[3];
        if (k == 0) {
            unfixed.push_back(e);
            continue;
        }
        unsigned r = 0;
        if (k == 3) {
            const int perp = static_cast<int>(std::find(found, found + 4, false) - found) ^ 1;
            for (int i = 0; i < 4; ++i)
                if (found[i])
                    r += (i == perp ? 3 : 1) * (v[i] / rule.preDiv);
            r /= rule.postDiv;
        } else {
            for (int i = 0; i < 4; ++i)
                if (found[i])
                    r += v[i];
            r /= rule.unit * static_cast<unsigned>(k);
        }
        *p = static_cast<unsigned short>(std::min(r, 65535u));
        fixed.push_back(e);
    }
    for (unsigned char* e : fixed)
        *e = 0;
}

} // namespace

void Interpolator::interpolateOverOne(ImageT2<unsigned short>& img, const std::vector<unsigned char*>& bads,
                                      std::vector<unsigned char*>& fixed, std::vector<unsigned char*>& unfixed)
{
    checkPairArgs(img, 3);
    const std::ptrdiff_t irl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    const std::ptrdiff_t imgOffs[8] = {-irl - 1, -irl, 1 - irl, -1, 1, irl - 1, irl, irl + 1};
    // A pair is usable when both neighbours are good; its value is their sum.
    runPairPass(img, badMap, bads, fixed, unfixed, PassRule{2, 2, 5},
                [&](const unsigned char* e, const unsigned short* p, int, int, const EntryLocator&, unsigned* v,
                    bool* found) {
                    for (int i = 0; i < 4; ++i) {
                        const int a = kPairs[i][0];
                        const int b = kPairs[i][1];
                        found[i] = e[neighbourOffsets[a]] == 0 && e[neighbourOffsets[b]] == 0;
                        v[i] = static_cast<unsigned>(p[imgOffs[a]]) + p[imgOffs[b]];
                    }
                });
}

void Interpolator::interpolateOverTwo(ImageT2<unsigned short>& img, const std::vector<unsigned char*>& bads,
                                      std::vector<unsigned char*>& fixed, std::vector<unsigned char*>& unfixed)
{
    checkPairArgs(img, 5);
    const int w = img.w();
    const int h = img.h();
    // Per direction far + 2 x near, far two steps out on one side and near one step out
    // on the other, both good; the second variant only when the first fails.
    runPairPass(img, badMap, bads, fixed, unfixed, PassRule{3, 1, 15},
                [w, h](const unsigned char* e, const unsigned short* p, int x, int y, const EntryLocator& loc,
                       unsigned* v, bool* found) {
                    auto pairValue = [&](int fdx, int fdy, int ndx, int ndy, unsigned& out) {
                        if (e[fdy * loc.mrl + fdx] != 0 || e[ndy * loc.mrl + ndx] != 0)
                            return false;
                        out = static_cast<unsigned>(p[fdy * loc.irl + fdx]) + 2u * p[ndy * loc.irl + ndx];
                        return true;
                    };
                    found[0] = (x >= 2 && y >= 2 && pairValue(-2, -2, 1, 1, v[0])) ||
                               (!(x >= w - 2 || y >= h - 2) && pairValue(2, 2, -1, -1, v[0]));
                    found[1] = (x <= w - 3 && y >= 2 && pairValue(2, -2, -1, 1, v[1])) ||
                               (!(x < 2 || y >= h - 2) && pairValue(-2, 2, 1, -1, v[1]));
                    found[2] = (y >= 2 && pairValue(0, -2, 0, 1, v[2])) ||
                               (!(y >= h - 2) && pairValue(0, 2, 0, -1, v[2]));
                    found[3] = (x >= 2 && pairValue(-2, 0, 1, 0, v[3])) ||
                               (!(x >= w - 2) && pairValue(2, 0, -1, 0, v[3]));
                });
}

void Interpolator::prcExtrapolate(ImageT2<unsigned short>& img)
{
    if (img.isEmpty())
        return;
    if (!badMap.box().contains(img.box()))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", badMap.toStr().c_str(), 0, 0, img.w(),
                   img.h());
    const std::size_t mrl = badMap.dataRowLength();
    const std::size_t irl = img.dataRowLength();
    unsigned char* const map0 = badMap.origin();
    unsigned short* const img0 = img.origin();
    const int w = img.w();
    const int h = img.h();
    std::vector<PointT<int>> list;
    collectBads(badMap, img.box(), list, static_cast<std::size_t>(-1),
                [](const unsigned char*, int x, int y) { return PointT<int>(x, y); });
    // Each iteration estimates every listed pixel from its good neighbours before it repairs any: the
    // pixels with three or more good neighbours, else those with two, else those with one (the last
    // round: pixels without any stay bad). Repairs touch distinct pixels, so the order of the list is
    // free; it stays in raster order.
    std::vector<unsigned short> estimate(list.size());
    std::vector<unsigned char> goodCount(list.size());
    for (int iteration = 0; iteration < 1000 && !list.empty(); ++iteration) {
        std::size_t perClass[9] = {};
        for (std::size_t i = 0; i < list.size(); ++i) {
            unsigned n = 0;
            estimate[i] = goodNeighbourMean(map0, mrl, img0, irl, w, h, list[i].x, list[i].y, n);
            goodCount[i] = static_cast<unsigned char>(n);
            ++perClass[n];
        }
        unsigned least = 3;
        if (std::all_of(perClass + 3, perClass + 9, [](std::size_t c) { return c == 0; }))
            least = perClass[2] != 0 ? 2 : perClass[1] != 0 ? 1 : 0;
        if (least == 0)
            break;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const PointT<int> p = list[i];
            if (goodCount[i] < least) {
                list[kept++] = p;
                continue;
            }
            img0[static_cast<std::size_t>(p.y) * irl + static_cast<std::size_t>(p.x)] = estimate[i];
            map0[static_cast<std::size_t>(p.y) * mrl + static_cast<std::size_t>(p.x)] = 0;
        }
        list.resize(least == 1 ? 0 : kept);
    }
}

void Interpolator::drawBadMap(ImageT2<unsigned short>& img, unsigned short value) const
{
    if (img.w() < badMap.w() || img.h() < badMap.h())
        img.resize(badMap.w(), badMap.h(), InitValue<unsigned short>(0, true));
    for (int y = 0; y < badMap.h(); ++y) {
        const unsigned char* m = &badMap.at(0, static_cast<unsigned long>(y));
        unsigned short* p = &img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < badMap.w(); ++x)
            if (m[x] != 0)
                p[x] = value;
    }
}

bool PosIterator::isOnEdge(const PointT<int>& p, const Rect& r)
{
    const int right = r.x() + r.w() - 1;
    const int bottom = r.y() + r.h() - 1;
    const bool inRows = r.y() <= p.y && p.y < r.y() + r.h();
    const bool inCols = r.x() <= p.x && p.x < r.x() + r.w();
    return ((p.x == r.x() || p.x == right) && inRows) || ((p.y == r.y() || p.y == bottom) && inCols);
}

PosIterator::PosIterator(const PointT<int>& p, const Rect& r) : path(r), pos(p)
{
    if (r.area() <= 0)
        IMGT_RAISE("Invalid init, path area must be positive.");
    if (!isOnEdge(p, r))
        IMGT_RAISE("Invalid init, pos: %d,%d not on path: %s.", p.x, p.y, r.toStr().c_str());
}

PosIterator& PosIterator::operator++()
{
    const int right = path.x() + path.w() - 1;
    const int bottom = path.y() + path.h() - 1;
    if (pos.x == path.x() && pos.y > path.y())
        --pos.y;
    else if (pos.y == path.y() && pos.x < right)
        ++pos.x;
    else if (pos.x == right && pos.y < bottom)
        ++pos.y;
    else if (pos.y == bottom && pos.x > path.x())
        --pos.x;
    else
        IMGT_RAISE("Invalid travel pos: %d,%d, path: %s.", pos.x, pos.y, path.toStr().c_str());
    return *this;
}

PosIterator PosIterator::operator++(int)
{
    PosIterator old(*this);
    ++*this;
    return old;
}

} // namespace imgt::filter
