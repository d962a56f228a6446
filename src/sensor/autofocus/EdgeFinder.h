#pragma once
// Edge search in 8-bit images whose background is 0: a scanner finds the first non-zero pixel in a fixed
// order, then travellers follow the connected non-zero pixels in one direction until the trail ends.
// Coordinates are those of the image's view (x column, y row).
#include <memory>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"

namespace vexil::sensor::autofocus {

class EdgeScanner {
public:
    virtual ~EdgeScanner() = default;
    // The first non-zero pixel in the scanner's order from start; none: std::runtime_error
    // "Failed to detect Image edge".
    virtual imgt::PointT<int> find(const imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const = 0;
};

// Rows from start.y down; the first row from start.x, later rows whole.
class TopDownScanner : public EdgeScanner {
public:
    imgt::PointT<int> find(const imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const override;
};

// Columns from start.x rightwards; the first column from start.y, later columns whole.
class VerticalScanner : public EdgeScanner {
public:
    imgt::PointT<int> find(const imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const override;
};

// Rows from the bottom up to start.y; the bottom row from start.x, later rows whole.
class BottomUpScanner : public EdgeScanner {
public:
    imgt::PointT<int> find(const imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const override;
};

class Traveller {
public:
    // The sign of each step along the traveller's axis.
    enum Direction : int { BACKWARD = -1, FORWARD = 1 };

    // radius 0 throws std::runtime_error "Radius too small. Radius must be 1 or higher"; a direction other
    // than the two above throws std::invalid_argument (a walk that does not advance would never end).
    Traveller(Direction direction, unsigned char radius);
    virtual ~Traveller() = default;

    // Follows the trail from start (start itself is not tested) and returns its last point. Each move
    // takes the nearest step along the axis, then the smallest sideways offset.
    virtual imgt::PointT<int> travel(imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const = 0;

    // True, and point moved there, when point + (dx, dy) lies inside the view on a non-zero pixel.
    bool isValidPoint(imgt::PointT<int>& point, int dx, int dy, imgt::ImageT2<unsigned char>& image) const;

    Direction getDirection() const { return direction; }
    unsigned char getRadius() const { return radius; }

protected:
    // The walk of travel along x (alongX) or y.
    imgt::PointT<int> walk(imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start, bool alongX) const;

    Direction direction;
    unsigned char radius;
};

// Travels along x.
class HorizontalTraveller : public Traveller {
public:
    explicit HorizontalTraveller(Direction direction, unsigned char radius = 1) : Traveller(direction, radius) {}
    imgt::PointT<int> travel(imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const override;
};

// Travels along y.
class VerticalTraveller : public Traveller {
public:
    explicit VerticalTraveller(Direction direction, unsigned char radius = 1) : Traveller(direction, radius) {}
    imgt::PointT<int> travel(imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const override;
};

// One scanner (owned) followed by travellers in the order they were added.
class EdgeFinder {
public:
    explicit EdgeFinder(EdgeScanner* scanner);
    ~EdgeFinder();
    EdgeFinder(const EdgeFinder&) = delete;
    EdgeFinder& operator=(const EdgeFinder&) = delete;

    void addTraveller(const std::shared_ptr<Traveller>& traveller);
    // The scanner's hit moved by each traveller in turn; the scanner's exception passes unchanged.
    imgt::PointT<int> findImageEdge(imgt::ImageT2<unsigned char>& image, imgt::PointT<int> start) const;

private:
    std::vector<std::shared_ptr<Traveller>> travellers;
    std::unique_ptr<EdgeScanner> scanner;
};

} // namespace vexil::sensor::autofocus
