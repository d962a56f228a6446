#pragma once
// The image run (TArtwork, one global object Art): the four gain planes of the scanner's
// "section.dat", the build of such a file from four calibration scans, the loading of a raw
// image into the pipeline's global images, and the correction chain from the raw scan to the
// final image: geometry, automatic contrast, stripe removal and the final crop.
//
// No lock: the thread that delivers images and the calibration window never use it at once.
#include <cstdint>
#include <memory>

class TScanImage;

class TArtwork {
public:
    // Planes at GEO_WIDTH x GEO_HEIGHT as they stand now (1628 x 1414), all 1.0.
    TArtwork();
    TArtwork(const TArtwork&) = delete;
    TArtwork& operator=(const TArtwork&) = delete;
    virtual ~TArtwork() = default;

    // Allocates missing planes and sets every element of all four to 1.0.
    void InitCalibration();
    // Loads dir's "section.dat" when dir (with a '/' appended) differs from calibrationDir.
    void SetPath(const char* dir);
    // Gains from dir's "section.dat": missing or too small, all 1.0; unreadable or cut short,
    // planes kept (logged). Each plane is smoothed 5 x 255 and becomes
    // planeLevel / value, within 0.25 .. 4 (1.0 where the value is 0).
    void LoadCalibration(const char* dir);
    // Writes facetRatio, planeLevel and planes 1, 2, 3, 0 as dir's "section.dat" (creating
    // dir), through a temporary file. False when nothing was written.
    bool SaveCalibration(const char* dir);
    // Builds a calibration from folder's "Cald0.tif" .. "Cald3.tif" and saves it in target, or
    // with a target shorter than 2 characters in the scanner's folder inside folder (named by
    // the scans' raw-image tag; folder itself without one). 1 done, -1 a scan does not load,
    // -2 a scan is shorter than GEO_HEIGHT - 44 rows (nothing saved). Afterwards the planes
    // hold gains again: those of the saved file, or after a failure those loaded before.
    int Calibration(const char* folder, const char* target);

    // A file by its width: 3328 a raw scan (7000 the older layout), 1628 a redrawn image into
    // gGeoImage, any other a final image into gFinImage. The plate size is inferred.
    void LoadRawImage(const char* path);
    // An image narrower than 3328 becomes the final image; a wider one the raw scan.
    void LoadRawImage(const TScanImage& image);
    // The raw scan (width x min(height, GEO_HEIGHT) of pixels) into gRawImage, the work and
    // final images sized and a centred crop set. sizeIndex -1 infers plate size and mode from
    // the height. False, with nothing changed, for a size the raw image cannot hold.
    bool LoadRawImage(const uint16_t* pixels, int width, int height, int sampleTicks, int resolution, int sizeIndex);
    // The chain on the loaded raw scan, then ShowImage (only ShowImage without one).
    void Run();
    // The final crop into gFinImage, with the raw scan's texts, when a raw scan is loaded.
    void ShowImage();

    // Mean of two sample blocks on even and odd rows of gRawImage: one value per facet.
    void FrameAvg(float out[4]);
    // FrameAvg, and facetRatio = each value over the largest (1 when that is 0).
    void Cal3FacetRelation(float out[4]);
    // The facet the scan's first row came from: the rotation of the measured facet values that
    // best matches facetRatio (0 when no match is below 1,000,000).
    int FindZero(float out[4]);
    static float MaxVal(const float* values, int n);

    // Rows of gGeoImage grouped by facet (row i to i / 4 + q (i mod 4), q = height / 4) and back.
    void FacetSplit();
    void FacetCombine();
    // On a facet-split image: in each of the four blocks, the side bands (a tenth of the
    // width) and the top and bottom bands (a quarter of the block) take the nearest value of
    // the inner rectangle.
    static void EdgeExtend(float* image, int width, int height);
    // Integer mean of 100 rows from RAW_HEIGHT / 3, samples 780..879 and 2440..2539 of each
    // (0 when the raw image does not reach them).
    int FindRawAvg(int);
    void CheckFacetBrightness() { }
    void OneTimeInit() { }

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

private:
    // The redrawn gGeoImage, facet-blurred and edge-extended, into plane k.
    void MakePlane(int k, float* scratch);
};

extern TArtwork Art;
