#pragma once
// Rotational geometry (one global object Geo): a raw row is one sweep of a four-facet rotating
// mirror sampled at equal time steps, so its samples are equally spaced in mirror angle, not on
// the plate. GeoCompensation redraws every raw row of gRawImage onto 35 um plate columns in
// gGeoImage; adjust_ip finds the plate and sets the crop that becomes the final image;
// ApplyCalibration multiplies by gain plane 2. The per-facet tables and the facet alignment
// (BuildGeoTables, FindSync, ApplySync) run on demand.
//
// No lock: Geo and the global images are used from one thread at a time.
#include "scanner-sdk/image/scanImage.h"

#include <cstdint>
#include <vector>

// Parameter sets in micrometres: a line length, b mirror-to-plate distance, c position of
// mirror angle 0, d position of output column 0. Set 1 is for f-theta scans, 0 for the others;
// set 2 only selects the large dimension table.
extern const float GEO_Params[3][4];

// Sort records: QuickSort over TREND orders by value, over INDEX by index (both ascending).
struct TREND {
    double value;
    uint64_t index;
};
struct INDEX {
    double value;
    uint64_t index;
};
void QuickSort(TREND* records, int64_t n);
void QuickSort(INDEX* records, int64_t n);
// values[first .. last] ascending, in place (nothing for last <= first).
void QuickSort(int32_t* values, int first, int last);

struct TRect {
    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
};

class TRotationalGeometry {
public:
    // direction -1, parameter set 1, gResolution 0; tables at GEO_WIDTH.
    TRotationalGeometry();
    TRotationalGeometry(const TRotationalGeometry&) = delete;
    TRotationalGeometry& operator=(const TRotationalGeometry&) = delete;
    virtual ~TRotationalGeometry() = default;

    // Dimension constants for paramSet (2: the large plate table), gRawImage and gGeoImage
    // reshaped to them, tables reallocated; BuildGeoTables when build is true.
    void InitGeoParams(bool build);
    // syncOffset cleared, tables rebuilt; every raw-image load calls it.
    void InitGeo();
    // Clamps (x, y) into the redrawn image and sets the crop of the final image size.
    void UpdateROI(int x, int y);
    TRect GetSafeROI(int margin) const;
    // Normalised raw position of column x on the sensor (1 at its centre).
    float GetRawX(float x) const;

    // The run's geometry step: raw type, unfilled rows, facet phase, redraw, plate crop, gains.
    void DrawAll();
    // The same redraw with a given phase, for the calibration builder.
    void GeoProcess(int phase);
    // paramSet from the mean line tick count (above 163000: f-theta, set 1).
    void CheckRawImageType();
    // Zeroes from the row before the first 0xFFFF line counter to the end (none at row 0).
    void EraseBottom65535();
    void GeoCompensation(float a, float b, float c, float d, float pitch, int phase);
    void ApplyCalibration();
    void adjust_ip();
    void AdjustIP() { adjust_ip(); }

    void BuildGeoTables();
    // Horizontal shift of one facet's rows of image against reference (both of gGeoImage's
    // size) over columns x0..x1, to a fraction of a column.
    float FindSync(const TWorkImage& image, const TWorkImage& reference, int facet, int x0, int x1);
    void ApplySync();

    void CheckTagValue() { }
    static double average(const float* values, int n);

    float syncOffset[8] = {};
    double syncX[3] = {};
    int32_t direction = -1;
    double positionOffset[4] = {};
    double positionScale[4] = {};
    float columnOffset[4] = {};
    std::vector<float> geoTable[4];
    int32_t validStart = 0;
    int32_t validEnd = 0;
    int32_t paramSet = 1;
    int32_t roiLeft = 0;
    int32_t roiRight = 0;
    int32_t roiTop = 0;
    int32_t roiBottom = 0;

private:
    void AllocateTables(int width);

    // adjust_ip's work image and blur scratch, kept so a scan allocates nothing.
    std::vector<float> m_work;
    std::vector<float> m_scratch;
};

extern TRotationalGeometry Geo;
