/*
 * Searches the lower jaw in a chain: the incisor tip sets the top row, a candidate for the jaw's
 * end sets the bottom row, and the row midway gives the inner edge from which the final end is
 * traced. Each search reads the result of the one before, so the order is fixed. A failure stops
 * the chain, but what was found until then is still recorded.
 */
#include "sensor/autofocus/featuredetectors/MandibleFeatureDetector.h"

#include <exception>
#include <memory>

#include "core/LogFile.h"
#include "imgt/utils/position.h"
#include "sensor/autofocus/EdgeFinder.h"

namespace vexil::sensor::autofocus {

imgt::ImageT2<unsigned char> MandibleDetector::getMandibleImage() const
{
    return imgt::ImageT2<unsigned char>(image, imgt::Rect(0, start.y, image.w(), image.h() - start.y));
}

imgt::PointT<int> MandibleDetector::findMadibleCandidate()
{
    imgt::ImageT2<unsigned char> view = getMandibleImage();
    EdgeFinder finder(new BottomUpScanner);
    finder.addTraveller(std::make_shared<HorizontalTraveller>(Traveller::BACKWARD, 2));
    finder.addTraveller(std::make_shared<VerticalTraveller>(Traveller::FORWARD, 2));
    const imgt::PointT<int> hit = finder.findImageEdge(view, imgt::PointT<int>(view.w() / 2, view.h() / 2));
    // The view begins at row start.y, so its rows are shifted back to those of the image.
    end = imgt::PointT<int>(hit.x, hit.y + start.y);
    return end;
}

void MandibleDetector::findMandibleInnerEdge()
{
    // With start.y = 20 and end.y = 80 the row is 50; in an image 200 columns wide, columns 0 to
    // 179 are compared.
    const int r = (end.y + start.y) / 2;
    const imgt::PointT<int> p = imgt::utils::maxPos(image, imgt::Rect(0, r, static_cast<int>(0.9 * image.w()), 1));
    innerEdge = imgt::PointT<int>(p.x, r);
}

imgt::PointT<int> MandibleDetector::findMandibleEndPosition()
{
    EdgeFinder finder(new TopDownScanner);
    finder.addTraveller(std::make_shared<VerticalTraveller>(Traveller::FORWARD, 2));
    finder.addTraveller(std::make_shared<HorizontalTraveller>(Traveller::BACKWARD, 2));
    // The scan covers the whole image, so no offset is added. If the inner-edge pixel is non-zero,
    // it is itself the scanner's hit.
    end = finder.findImageEdge(image, innerEdge);
    return end;
}

void MandibleDetector::findFeatures()
{
    // The candidate is needed only for the middle row; the last step overwrites it in end.
    findMadibleCandidate();
    findMandibleInnerEdge();
    findMandibleEndPosition();
}

MandibleFeatureDetector::MandibleFeatureDetector(const imgt::ImageT2<unsigned char>& image)
    : lowerIncisorDetector(image.cloneView()), mandibleDetector(image.cloneView()), imageCopy(image)
{
}

bool MandibleFeatureDetector::getFeatures(vexil::Sptr<FeaturePositions>& positions)
{
    const bool ok = init();
    // Landmarks the searches did not reach are still (0, 0), which record ignores.
    positions->record(positions->lowerIncisor, lowerIncisorDetector.getIncisor());
    positions->record(positions->mandibleEnd, mandibleDetector.end);
    positions->record(positions->mandibleInnerEdge, mandibleDetector.innerEdge);
    return ok;
}

bool MandibleFeatureDetector::init()
{
    try {
        const int w = imageCopy.w();
        const int h = imageCopy.h();
        lowerIncisorDetector.findFeature(imgt::Rect(0, 0, w, h / 2));
        // Must precede findFeatures, which cuts the image at this row.
        mandibleDetector.start = lowerIncisorDetector.getIncisor();
        mandibleDetector.findFeatures();
        return true;
    } catch (const std::exception& e) {
        VLOG(LS_WARN, "%s", e.what());
        return false;
    }
}

} // namespace vexil::sensor::autofocus
