/*
 * Locates an edge point in two stages: a scanner picks the first non-zero pixel in its order, then
 * each traveller walks on from where the one before it stopped. Scanners differ only in the order
 * in which they visit pixels; travellers share one walk and differ in axis, sign and reach. A scan
 * without a hit throws, while a walk without a next pixel simply ends where it is.
 */
#include "sensor/autofocus/EdgeFinder.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace vexil::sensor::autofocus {

namespace {

using Image = imgt::ImageT2<unsigned char>;
using Point = imgt::PointT<int>;

[[noreturn]] void throwNoEdge()
{
    throw std::runtime_error("Failed to detect Image edge");
}

// Rows are dataRowLength bytes apart, which need not equal the view's width, so row addresses must
// not be computed from w().
const unsigned char* rowOf(const Image& image, int y)
{
    return image.origin() + static_cast<std::size_t>(y) * image.dataRowLength();
}

// First non-zero pixel of row y in columns [x0, w); -1 when none.
int firstInRow(const Image& image, int y, int x0)
{
    // Without this check the search would begin beyond its own end and run out of the row.
    if (x0 >= image.w())
        return -1;
    const unsigned char* row = rowOf(image, y);
    const unsigned char* end = row + image.w();
    const unsigned char* hit = std::find_if(row + x0, end, [](unsigned char v) { return v != 0; });
    return hit == end ? -1 : static_cast<int>(hit - row);
}

} // namespace

Point TopDownScanner::find(const Image& image, Point start) const
{
    const int h = image.h();
    for (int y = std::max(start.y, 0); y < h; ++y) {
        // start.x limits the row start.y only. A negative start.y matches no row, so row 0 is then
        // searched from column 0.
        const int x0 = y == start.y ? std::max(start.x, 0) : 0;
        const int x = firstInRow(image, y, x0);
        if (x >= 0)
            return Point(x, y);
    }
    throwNoEdge();
}

Point VerticalScanner::find(const Image& image, Point start) const
{
    const int w = image.w();
    const int h = image.h();
    const std::size_t rl = image.dataRowLength();
    for (int x = std::max(start.x, 0); x < w; ++x) {
        const int y0 = x == start.x ? std::max(start.y, 0) : 0;
        const unsigned char* p = image.origin() + static_cast<std::size_t>(y0) * rl + static_cast<std::size_t>(x);
        for (int y = y0; y < h; ++y, p += rl)
            if (*p != 0)
                return Point(x, y);
    }
    throwNoEdge();
}

Point BottomUpScanner::find(const Image& image, Point start) const
{
    const int h = image.h();
    // start.x belongs to the bottom row here, not to row start.y: with 10 rows and start (4, 5),
    // row 9 is read from column 4 and rows 8 to 5 from column 0.
    for (int y = h - 1; y >= std::max(start.y, 0); --y) {
        const int x0 = y == h - 1 ? std::max(start.x, 0) : 0;
        const int x = firstInRow(image, y, x0);
        if (x >= 0)
            return Point(x, y);
    }
    throwNoEdge();
}

Traveller::Traveller(Direction direction, unsigned char radius) : direction(direction), radius(radius)
{
    // With radius 0 the step loop in walk would have no passes and the traveller would stay at its
    // start.
    if (radius == 0)
        throw std::runtime_error("Radius too small. Radius must be 1 or higher");
    if (direction != BACKWARD && direction != FORWARD)
        throw std::invalid_argument("Traveller direction must be -1 or 1");
}

// A refused step leaves point untouched, so walk can try the next offset from the same place.
bool Traveller::isValidPoint(Point& point, int dx, int dy, Image& image) const
{
    const int x = point.x + dx;
    const int y = point.y + dy;
    if (x < 0 || y < 0 || x >= image.w() || y >= image.h() || rowOf(image, y)[x] == 0)
        return false;
    point = Point(x, y);
    return true;
}

Point Traveller::walk(Image& image, Point start, bool alongX) const
{
    Point p = start;
    const int r = radius;
    // Every move advances at least one pixel along the axis, so the walk ends at the image border
    // at the latest. Radius 2 going forward along x from (10, 10) tries (11, 8), (11, 9) up to
    // (11, 12), then (12, 8) to (12, 12); the second column lets it cross a gap of one pixel.
    for (bool moved = true; moved;) {
        moved = false;
        for (int s = 1; s <= r && !moved; ++s)
            for (int o = -r; o <= r && !moved; ++o)
                moved = alongX ? isValidPoint(p, s * direction, o, image) : isValidPoint(p, o, s * direction, image);
    }
    return p;
}

Point HorizontalTraveller::travel(Image& image, Point start) const
{
    return walk(image, start, true);
}

Point VerticalTraveller::travel(Image& image, Point start) const
{
    return walk(image, start, false);
}

// The scanner is owned from the initialiser on, so callers must not delete it.
EdgeFinder::EdgeFinder(EdgeScanner* scanner) : scanner(scanner)
{
    if (!scanner)
        throw std::invalid_argument("EdgeFinder needs a scanner");
}

EdgeFinder::~EdgeFinder() = default;

void EdgeFinder::addTraveller(const std::shared_ptr<Traveller>& traveller)
{
    travellers.push_back(traveller);
}

// start steers the scanner alone. The order of the travellers matters, as left then down can end
// elsewhere than down then left.
Point EdgeFinder::findImageEdge(Image& image, Point start) const
{
    Point p = scanner->find(image, start);
    for (const auto& t : travellers)
        p = t->travel(image, p);
    return p;
}

} // namespace vexil::sensor::autofocus
