#pragma once
// The wedge search and the soft-tissue lift of lateral ceph images, shared by the fixed chain's
// soft-tissue stage and the configurable ceph soft-tissue filter.
//
// Both work on the image inverted about 4095 (high values = strong attenuation): the right edge is
// where the directly exposed background meets the soft tissue, the left edge where dense tissue
// begins. The lift moves the pixels from the left edge to the image's right border towards a gamma
// curve, with a weight that rises from 0 at the left edge to 1 - e^-e (about 0.934) at the right edge
// and keeps that value up to the border.
#include <functional>
#include <string>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2::cephwedge {

constexpr double kGammaMin = 1.5;
constexpr double kGammaMax = 10.0;

// A gamma outside kGammaMin .. kGammaMax becomes the nearer bound after ERR "Too low cephStf gamma: %f,
// using min: %f." or "Too high cephStf gamma: %f, using max: %f."; true when it was changed.
bool correctGamma(double& gamma, LogBase& log);

// The left and right edges of the wedge zone: 0 found, -1 empty image, -2 image too small (width
// below 158 or height below 419) or a limit of 1 or less, -3 no right edge, -4 no left edge; each
// failure after an ERR record. Both points start as (-1, 0).
int find(const imgt::ImageT2<unsigned short>& img, unsigned short edgeLim, unsigned short marginLim,
         imgt::PointT<int>& left, imgt::PointT<int>& right, LogBase& log);

// Names the lift's tables by their suffix ("_stf_wedgeLUT", "_stf_wedgeLevels"); empty: no tables.
using TablePath = std::function<std::string(const char* suffix)>;

// Lifts the columns from left to the right border: a pixel v below its gamma-curve value c (0 .. 4095
// to 0 .. 4095, 1 / gamma) becomes v + int((c - v) * weight), at most cap. With tablePath the curve
// (entries 0 .. 4095) and the per-column weights are written as tab-separated tables.
void lift(imgt::ImageT2<unsigned short>& img, int left, int right, double gamma, unsigned short cap,
          const TablePath& tablePath);

enum Outcome { LIFTED, NOT_FOUND, FAILED };

// The common steps of both filters: inverts img about 4095 in place, searches, lifts through apply
// (left and right edge columns), and inverts back whatever happened. NOT_FOUND after ERR "Failed to
// detect ceph wedge places, err: %d, L/R: %s/%s."; FAILED when anything threw (pixels the lift had
// changed stay changed).
Outcome liftInverted(imgt::ImageT2<unsigned short>& img, unsigned short edgeLim, unsigned short marginLim,
                     const std::function<void(imgt::ImageT2<unsigned short>&, int, int)>& apply, LogBase& log);

} // namespace vexil::preprc2::cephwedge
