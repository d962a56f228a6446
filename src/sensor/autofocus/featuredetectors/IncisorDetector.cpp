/*
 * Finds an incisor tip by scanning a region for its first non-zero pixel and following it
 * vertically. Both detectors share one search and supply only the scanner and the direction.
 */
#include "sensor/autofocus/featuredetectors/IncisorDetector.h"

#include <exception>
#include <memory>

#include "imgt/exception.h"

namespace vexil::sensor::autofocus {

void IncisorDetector::preprocess()
{
    if (image.view().area() <= 0)
        IMGT_RAISE("TeethDetector: Empty input image");
}

imgt::PointT<int> IncisorDetector::findIncisor(const imgt::ImageT2<unsigned char>& img, const imgt::Rect& roi,
                                               Traveller::Direction direction, EdgeScanner* scanner) const
{
    EdgeFinder finder(scanner);
    finder.addTraveller(std::make_shared<VerticalTraveller>(direction, 1));
    // The view confines scanner and traveller to the region, and its offset is added back
    // afterwards: a hit at (12, 5) in a region starting at (0, 30) becomes (12, 35).
    imgt::ImageT2<unsigned char> view(img, roi);
    const imgt::PointT<int> p = finder.findImageEdge(view, imgt::PointT<int>(0, 0));
    return imgt::PointT<int>(p.x + roi.x(), p.y + roi.y());
}

void IncisorDetector::find(imgt::Rect roi, const char* name, Traveller::Direction direction,
                           EdgeScanner* (*makeScanner)())
{
    // Outside the try block, so an empty image is reported without the incisor's name.
    preprocess();
    if (roi == imgt::Rect(0, 0, 0, 0))
        roi = image.box();
    try {
        // Assigned only on success; a failed search leaves the former value.
        incisor = findIncisor(image, roi, direction, makeScanner());
    } catch (const std::exception& e) {
        IMGT_RAISE("%sIncisor detection failed: %s", name, e.what());
    }
}

void UpperIncisorDetector::findFeature(imgt::Rect roi)
{
    find(roi, "Upper", Traveller::FORWARD, []() -> EdgeScanner* { return new TopDownScanner; });
}

void LowerIncisorDetector::findFeature(imgt::Rect roi)
{
    find(roi, "Lower", Traveller::BACKWARD, []() -> EdgeScanner* { return new VerticalScanner; });
}

} // namespace vexil::sensor::autofocus
