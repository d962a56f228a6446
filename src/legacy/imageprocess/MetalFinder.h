#pragma once
// Mask of a panoramic image that separates closed, strongly outlined objects (fillings, crowns,
// implants) from the rest of the exposed area. Settings: vexil::GetMetalFinderParams of the section.
// IplImage results are new images the caller releases with cvReleaseImage; OpenCV errors give a null
// result (the mask operations then leave their output as it was).
typedef struct _IplImage IplImage;

namespace vexil {

class MetalFinder {
public:
    MetalFinder();
    virtual ~MetalFinder();

    // With "Metal" set: clears the first `rows` rows of dst (rowLength pixels each) and writes the mask
    // (0 or 255) of the w x h window at offset + rowLength x y0 of src into the same window of dst.
    // Leaves dst untouched when "Metal" is 0, the binning is not 1..24, the window does not lie inside
    // the rows x rowLength buffers, or the mask cannot be made.
    void findMetals(char* section, unsigned short* src, unsigned short* dst, int rowLength, int rows, int binning,
                    int offset, int y0, int w, int h);
    // The mask of a 32-bit float image as a new 8-bit image of its size: 255 for the exposed area
    // without closed outlines. The gradient threshold rises by 1.2 for each of up to five passes that
    // keep less than 80 % of the exposed area, and stays raised.
    IplImage* findMetals(IplImage* img);
    void showImage(char* title, IplImage* img);

    // The window as a new 32-bit float image; null when it cannot be made.
    IplImage* convertTo32bit(unsigned short* src, int rowLength, int rows, int offset, int y0, int w, int h);
    // img reduced by the reduction factor (linear interpolation); null when nothing is left or no
    // factor is set yet.
    IplImage* binAndConvertTo32bit(IplImage* img);
    // mask = 255 where both the column and the row sum exceed their mean times the border factors,
    // eroded once.
    void removeBordersPAN(IplImage* img, IplImage* mask);
    // mask = 255 where |Sobel x| + |Sobel y| exceeds the gradient threshold.
    void calculateGradients(IplImage* img, IplImage* mask);
    // Every outer contour of the mask that encloses a hole, filled into out.
    void findMetalContours(IplImage* mask, IplImage* out);

private:
    void bordersMask(IplImage* img, IplImage* mask) const;
    void gradientMask(IplImage* img, IplImage* mask) const;
    void closedOutlines(IplImage* mask, IplImage* out) const;

    double m_gradientTh;
    double m_vertThFactor;
    double m_horThFactorBottom;
    double m_horThFactorTop;
    int m_metal;
    int m_reduction;
};

} // namespace vexil
