#pragma once
// The image run's calibration side (TArtwork, one global object Art): the four gain planes and
// the facet measurements of the raw scan that the geometry needs to find the facet phase.
#include <cstdint>
#include <memory>

class TArtwork {
public:
    // Planes at GEO_WIDTH x GEO_HEIGHT as they stand now (1628 x 1414), all 1.0.
    TArtwork();
    TArtwork(const TArtwork&) = delete;
    TArtwork& operator=(const TArtwork&) = delete;
    virtual ~TArtwork() = default;

    // Allocates missing planes and sets every element of all four to 1.0.
    void InitCalibration();

    // Mean of two sample blocks on even and odd rows of gRawImage: one value per facet.
    void FrameAvg(float out[4]);
    // FrameAvg, and facetRatio = each value over the largest (1 when that is 0).
    void Cal3FacetRelation(float out[4]);
    // The facet the scan's first row came from: the rotation of the measured facet values that
    // best matches facetRatio (0 when no match is below 1,000,000).
    int FindZero(float out[4]);
    static float MaxVal(const float* values, int n);

    // Gain plane k (0..3), planeWidth x planeHeight floats, row-major.
    float* GainPlane(int k) { return gainPlane[k].get(); }

    bool rawLoaded = false;
    bool geoLoaded = false;
    bool finLoaded = false;
    char calibrationDir[1108] = {};
    float planeLevel[4] = {};
    float facetRatio[4] = {};
    std::unique_ptr<float[]> gainPlane[4];
    // Fixed at construction; a larger work image uses gains of 1.0 outside the planes.
    int32_t planeWidth = 0;
    int32_t planeHeight = 0;
    bool autoContrast = true;
};

extern TArtwork Art;
