#pragma once
// Repair of the bad pixels of a 16-bit image in place, guided by an 8-bit bad map
// of the same size: 0 good, 1 bad (set to 0 once repaired), any other value neither
// used nor repaired. Three stages: single bad pixels on the border from their two
// border neighbours, interior pixels from opposite neighbour pairs (over one pixel,
// then over two), and whatever is left by averaging that grows in from good pixels.
#include <vector>

#include "imgt/buffer.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::filter {

class Interpolator {
public:
    // Works on a compact copy of the map; the caller's map is left alone.
    explicit Interpolator(const ImageT2<unsigned char>& badMap);
    // Shares the caller's map: repairs show there as 0 entries.
    Interpolator(ImageT2<unsigned char>& badMap, CopyByRefTag);
    Interpolator(const Interpolator&) = default;
    Interpolator& operator=(const Interpolator&) = default;
    virtual ~Interpolator() = default;

    // Above ten times this many interior bad pixels the pair stages are skipped.
    virtual int getMaxBadCntEstimate(const ImageT2<unsigned short>& img);

    void interpolate(ImageT2<unsigned short>& img);

    void prcEdgeBads(ImageT2<unsigned short>& img);
    void prcMiddleBads(ImageT2<unsigned short>& img);
    void prcExtrapolate(ImageT2<unsigned short>& img);

    // One pass over interior map entries (pointers into the map's view); entries not
    // interior go to unfixed. The map marks of fixed pixels become 0 after the pass.
    void interpolateOverOne(ImageT2<unsigned short>& img, const std::vector<unsigned char*>& bads,
                            std::vector<unsigned char*>& fixed, std::vector<unsigned char*>& unfixed);
    void interpolateOverTwo(ImageT2<unsigned short>& img, const std::vector<unsigned char*>& bads,
                            std::vector<unsigned char*>& fixed, std::vector<unsigned char*>& unfixed);

    // Every pixel with a nonzero map entry set to value; a smaller img first grows
    // to the map's size.
    void drawBadMap(ImageT2<unsigned short>& img, unsigned short value) const;

    const ImageT2<unsigned char>& getBadMap() const { return badMap; }

protected:
    ImageT2<unsigned char> badMap;
    int mapWidth;
    // Map offsets of the eight neighbours: up-left, up, up-right, left, right,
    // down-left, down, down-right.
    int neighbourOffsets[8];

private:
    void checkPairArgs(const ImageT2<unsigned short>& img, int minSide) const;
    void initOffsets();
};

// The same repair without the limit on interior bad pixels.
class GenericInterpolator : public Interpolator {
public:
    using Interpolator::Interpolator;
    int getMaxBadCntEstimate(const ImageT2<unsigned short>& img) override;
};

// Clockwise walk along the border of a rectangle.
class PosIterator {
public:
    // Raises "Invalid init, path area must be positive." or
    // "Invalid init, pos: %d,%d not on path: %s.".
    PosIterator(const PointT<int>& pos, const Rect& path);
    PosIterator(const PosIterator&) = default;
    PosIterator& operator=(const PosIterator&) = default;

    // One step clockwise; "Invalid travel pos: %d,%d, path: %s." when none is possible.
    PosIterator& operator++();
    PosIterator operator++(int);
    const PointT<int>& operator*() const { return pos; }
    const PointT<int>* operator->() const { return &pos; }

    static bool isOnEdge(const PointT<int>& p, const Rect& r);

private:
    Rect path;
    PointT<int> pos;
};

} // namespace imgt::filter
