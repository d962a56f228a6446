#pragma once
// The older pan units' autofocus: the focal layer of a panoramic image, in millimetres in front of
// (positive) or behind (negative) the standard layer. The image is reduced to an 8-bit working image
// in which AutofocusImage finds jaw and incisor landmarks; two small neural networks ("afy.net" for
// the upper, "afa.net" for the lower jaw, in the read-only data directory) refine the layer from
// their distances and angles.
#include <memory>
#include <string>

#include "imgt/imageT2.h"

typedef struct _IplImage IplImage;

namespace vexil {

// Landmark search on an 8-bit working image. Points are (row, column) in the region of interest (the
// image less its margins); the layers are region columns, returned plus the left margin.
class AutofocusImage {
public:
    struct Point {
        int row = 0;
        int col = 0;
    };

    AutofocusImage();
    // Runs the whole search on img.
    explicit AutofocusImage(IplImage* img);
    // Shares the work images, copies everything else.
    AutofocusImage(const AutofocusImage& other);
    AutofocusImage& operator=(const AutofocusImage& other);
    virtual ~AutofocusImage();

    // The landmark search: leaves the layers at the region's centre when the work images cannot be
    // made, no jaw end is found, or the upper network fails with the nasal front left of the incisor.
    virtual void construct(IplImage* img);

    int getLayer() const { return m_layer + m_marginX; }
    int getULayer() const { return m_uLayer + m_marginX; }
    int getLLayer() const { return m_lLayer + m_marginX; }

    // (sxy n - sx sy) / (sxx n - sx sx), computed without integer overflow.
    static double calculateRegressionSlope(int sx, int sy, int sxy, int sxx, int n);
    void showImage(char* title, IplImage* img);

private:
    struct Work;

    bool findJawEnd();
    int findUpperIncisorRow();
    void findUpperIncisor(int lastRow);
    void findNasalCrossing();
    void findNasalFront();
    void findNasalReference();
    void findLowerIncisor();
    void findMandible();
    void clampPoints();
    void savePoints() const;
    // The network's output x 100, rounded; false (logged) when the file is missing or unusable.
    bool runNetwork(const char* file, const float* inputs, int& layer) const;
    void setFallbackLayers();

    std::shared_ptr<Work> m_work;
    int m_width = 0;
    int m_height = 0;
    int m_marginX = 0; // left and right margin
    int m_marginY = 0; // top and bottom margin
    int m_roiW = 0;
    int m_roiH = 0;
    Point m_J, m_E, m_U, m_L, m_X, m_N1, m_N2, m_G, m_P, m_M;
    int m_layer = 0;
    int m_uLayer = 0;
    int m_lLayer = 0;
};

class Autofocus {
public:
    Autofocus();
    virtual ~Autofocus();

    // The layer in millimetres: 0 when it lies beyond 7 mm in front or 10 mm behind, or when the
    // working image cannot be made. img: width x height 16-bit pixels (an inverted 12-bit image).
    short defineLayer(unsigned short* img, int width, int height, bool isZ4);
    // Marks the defined layer in img as a line of zeros in the strip of the last x0 columns and moves
    // that strip by zero offset + 5 - width / 2 columns, leaving zeros where it was.
    void drawLayer(unsigned short* img, int width, int height, int x0);

private:
    AutofocusImage m_image;
    unsigned short m_blockSize = 0;
    double m_blockSizeReal = 0;
    int m_layerColumn = 0;
    int m_layerMm = 0;
    int m_distance = 0;
    int m_zeroLayerColumn = 0;
    double m_pixelsPerMm = 0;
    double m_levelFraction = 0;
    unsigned m_tenthWidth = 0;
    int m_zeroOffset = 0;
};

// Local time "%Y-%m-%d-%H-%M-%S" followed by a counter that grows with every call in the process.
std::string getTimeStamp();
// The 8-bit image as a TIFF (written under a temporary name, then put in place).
void saveImage(const std::string& path, IplImage* img);
// Copies an 8-bit single-channel image row by row; an empty out for anything else.
void cvImageToImgt(const IplImage* img, imgt::ImageT2<unsigned char>& out);

} // namespace vexil
