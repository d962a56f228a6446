#pragma once
// Incisor tips: the upper one found row by row and followed down, the lower one found column by column
// and followed up.
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "sensor/autofocus/EdgeFinder.h"

namespace vexil::sensor::autofocus {

class IncisorDetector {
public:
    explicit IncisorDetector(const imgt::ImageT2<unsigned char>& image) : image(image) {}
    virtual ~IncisorDetector() = default;

    // Searches roi ((0, 0, 0, 0): the whole image) and keeps the tip; a failed search raises imgt::Exception
    // "<Upper|Lower>Incisor detection failed: <text>".
    virtual void findFeature(imgt::Rect roi) = 0;
    // An image without area raises imgt::Exception "TeethDetector: Empty input image".
    virtual void preprocess();

    // scanner (owned from the call on) finds the first pixel of roi from its top-left corner, a vertical
    // traveller of radius 1 follows it; the result is in image coordinates.
    imgt::PointT<int> findIncisor(const imgt::ImageT2<unsigned char>& image, const imgt::Rect& roi,
                                  Traveller::Direction direction, EdgeScanner* scanner) const;

    imgt::PointT<int> getIncisor() const { return incisor; }

protected:
    // preprocess, then search, with the search's failures renamed after the incisor.
    void find(imgt::Rect roi, const char* name, Traveller::Direction direction, EdgeScanner* (*makeScanner)());

    imgt::ImageT2<unsigned char> image;
    imgt::PointT<int> incisor;
};

class UpperIncisorDetector : public IncisorDetector {
public:
    using IncisorDetector::IncisorDetector;
    void findFeature(imgt::Rect roi) override;
};

class LowerIncisorDetector : public IncisorDetector {
public:
    using IncisorDetector::IncisorDetector;
    void findFeature(imgt::Rect roi) override;
};

} // namespace vexil::sensor::autofocus
