#pragma once
// Smoothing filters of toolkit images through OpenCV: Gaussian, box, median,
// bilateral and unsharp mask. Regions are in view coordinates of the source.
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt::cv {

// Gaussian blur of the whole source view into the target (re-assigned to the
// source's size when it differs). Kernel sides must be odd. All ten pixel types;
// unsigned int, long long and unsigned long long raise "no such cv-type as T".
template <typename T>
void filterGauss(const ImageT2<T>& src, ImageT2<T>& tgt, double sigmaX, double sigmaY, int kernelW, int kernelH);
// In place: the image gets a new compact block and keeps its pixel size and maximum.
template <typename T>
void filterGauss(ImageT2<T>& img, double sigmaX, double sigmaY, int kernelW, int kernelH);
// roi of the source (empty: the whole view) into a target of roi's size. Pixels
// around roi inside the source view take part in the blur.
template <typename T>
void filterGauss(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, double sigmaX, double sigmaY, int kernelW,
                 int kernelH);

// k x k box mean of roi of the source (empty: the whole view) into the target's
// top-left corner; a target smaller than roi becomes roi's size, a larger one keeps
// its other pixels. unsigned char, unsigned short, short, float, double.
template <typename T>
void filterBlur(const ImageT2<T>& src, const Rect& roi, ImageT2<T>& tgt, int k);

// Median of the whole view; the target may be the source. OpenCV limits the
// aperture (odd; 3 or 5 for 16-bit and float). unsigned char, unsigned short, float.
template <typename T>
void filterMedianT1(const ImageT2<T>& src, ImageT2<T>& tgt, int aperture);
// In place on roi (empty: the whole view); pixels outside roi are unchanged.
template <typename T>
void filterMedianT1(ImageT2<T>& img, const Rect& roi, int aperture);

// Bilateral filter computed at float precision; the target becomes a new compact
// image of the result. All ten pixel types.
template <typename T>
void filterBilateral(const ImageT2<T>& src, ImageT2<T>& tgt, int d, double sigmaColor, double sigmaSpace);

// target = src * (1 + amount) - gauss(src) * amount, a compact image with the
// source's pixel size and maximum. The kernel and pixel-type checks of the blur
// come after the target has taken a copy of the source.
template <typename T>
void filterUnsharpMask(const ImageT2<T>& src, ImageT2<T>& tgt, double sigma, int kernelW, int kernelH,
                       double amount);

} // namespace imgt::cv
