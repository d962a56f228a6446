#pragma once
// Stateless helpers of the line-sensor calibration: the default ".cal" file name, the edge finder of
// the ceph offset detection, and the status-word report of a raw calibration image.
#include <cstdio>
#include <vector>

#include "core/Vexil.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::calibration {

class CalibrationTools {
public:
    // "<serial>.<p|c><n>.cal", or a family default without a serial. 1, or 35 when dst cannot hold
    // the name plus three bytes (dst unchanged).
    static short getDefaultCalFilename(DeviceInfo dev, int n, int pan, char* dst, int dstLen);
    // Column of each row's maximum over h rows of w pixels, outliers smoothed; (k, b, r2) the line fit
    // of those positions, r2b the fit quality of the positions sheared by one column per row.
    static void findEdge(const unsigned short* data, short w, short h, double& k, double& b, double& r2,
                         double& r2b);
    // Status report of one CCD: 0, or -1 when the image cannot be classified.
    static short Z4_printStatuspixels(const imgt::ImageT2<unsigned short>& img, int ccd, FILE* file);
    // The report of every CCD into path: 1, or 16 when the file cannot be written.
    static short printStatuspixelsToFile(CalibrationImage* calImage, unsigned short* pixels, const char* path);
    // Single-precision line fit over count (x, y) pairs; count, or 0 for none.
    static int least_square_fit(const float* x, const float* y, int count, float* slope, float* intercept);
};

// Least-squares line through y against its index: slope k, intercept b, squared correlation r2.
// Throws VhException for an empty y.
void calcLeastSquareFit(const std::vector<float>& y, double& k, double& b, double& r2);

} // namespace vexil::sensor::calibration
