/*
 * Searches the upper jaw from coarse to fine: an edge image gives a band of rows around the teeth,
 * the band gives the incisor tip, and the rows above the tip give the end of the maxilla. Each
 * stage needs the result of the one before. An exception in a stage skips the later ones and turns
 * the result to false, while earlier finds are still recorded.
 */
#include "sensor/autofocus/featuredetectors/MaxillaFeatureDetector.h"

#include <cstddef>
#include <exception>
#include <stdexcept>

#include "core/LogFile.h"
#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/filter/threshold.h"

namespace vexil::sensor::autofocus {

namespace {
// Rows of the maxilla search above the upper incisor.
constexpr int kMaxillaRows = 40;
// Half height of the teeth band.
constexpr int kBandHalf = 25;
constexpr unsigned char kEdgeThreshold = 128;
} // namespace

TeethRoiDetector::TeethRoiDetector(const imgt::ImageT2<unsigned char>& image) : image(image.cloneView()) {}

imgt::Rect TeethRoiDetector::cropInput() const
{
    // The cut rows are truncated: of 200 rows 80 go and 120 stay, of 101 rows 40 go and 61 stay.
    const int h = image.h();
    return imgt::Rect(0, 0, image.w(), h - static_cast<int>(h / 2.5));
}

imgt::ImageT2<unsigned char> TeethRoiDetector::createBinaryImage() const
{
    const imgt::ImageT2<unsigned char> upper(image, cropInput());
    imgt::ImageT2<unsigned char> edges;
    // Weak edges are set to 0 first, so that the repeated median can wipe out the isolated specks
    // left over; a single speck would otherwise fix the teeth band in calculateTeethRoi.
    imgt::cv::findEdges(upper, edges, 1, 1, 3, 1.0, 0.0);
    imgt::filter::thresholdLow<unsigned char>(edges, kEdgeThreshold, 0, imgt::Rect::null());
    for (int i = 0; i < 3; ++i)
        imgt::cv::filterMedianT1(edges, imgt::Rect(), 3);
    return edges;
}

imgt::Rect TeethRoiDetector::calculateTeethRoi() const
{
    const imgt::ImageT2<unsigned char> edges = createBinaryImage();
    const std::size_t rl = edges.dataRowLength();
    // Column by column, so the leftmost edge pixel decides, and the topmost one within that
    // column. The cropped part begins at (0, 0), so y is also a row of the full image.
    for (int x = 0; x < edges.w(); ++x) {
        const unsigned char* p = edges.origin() + x;
        for (int y = 0; y < edges.h(); ++y, p += rl)
            if (*p != 0) {
                // An edge at row 60 gives the 51 rows 35 to 85. At row 10 the band would start at
                // -15 and not fit, so the whole upper part is used instead.
                const imgt::Rect band(0, y - kBandHalf, edges.w(), 2 * kBandHalf + 1);
                return image.box().contains(band) ? band : cropInput();
            }
    }
    throw std::runtime_error("Failed to detect teeth");
}

imgt::ImageT2<unsigned char> MaxillaDetector::getMaxillaImage() const
{
    // Ends just above the incisor's row, which is itself left out.
    return imgt::ImageT2<unsigned char>(image, imgt::Rect(0, 0, image.w(), start.y));
}

imgt::PointT<int> MaxillaDetector::findMaxillaEnd() const
{
    const imgt::ImageT2<unsigned char> view = getMaxillaImage();
    // With the incisor at row 100 the search starts at row 60 and covers rows 60 to 99. An incisor
    // above row 40 gives a negative start, which must be refused here because the scanner would
    // quietly clamp it to 0.
    const imgt::PointT<int> from(start.x, start.y - kMaxillaRows);
    if (from.x < 0 || from.y < 0 || from.x >= view.w() || from.y >= view.h())
        throw std::runtime_error("Maxilla search failed. Search region out of bounds");
    return TopDownScanner().find(view, from);
}

void MaxillaDetector::findFeatures()
{
    end = findMaxillaEnd();
}

MaxillaFeatureDetector::MaxillaFeatureDetector(const imgt::ImageT2<unsigned char>& image)
    : upperIncisorDetector(image.cloneView()), maxillaDetector(image.cloneView()), teethRoiDetector(image)
{
}

bool MaxillaFeatureDetector::getFeatures(vexil::Sptr<FeaturePositions>& positions)
{
    const bool ok = init();
    // Recorded whatever init returned: the incisor counts even if the maxilla search after it
    // failed.
    positions->record(positions->upperIncisor, upperIncisorDetector.getIncisor());
    positions->record(positions->maxillaEnd, maxillaDetector.end);
    return ok;
}

bool MaxillaFeatureDetector::init()
{
    try {
        const imgt::Rect roi = teethRoiDetector.calculateTeethRoi();
        upperIncisorDetector.findFeature(roi);
        // The maxilla search takes both its start point and the height of its view from this tip.
        maxillaDetector.start = upperIncisorDetector.getIncisor();
        maxillaDetector.findFeatures();
        return true;
    } catch (const std::exception& e) {
        VLOG(LS_WARN, "%s", e.what());
        return false;
    }
}

} // namespace vexil::sensor::autofocus
