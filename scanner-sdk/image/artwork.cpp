/*
 * Takes scans into the raw, work and final images, runs the processing chain over them and
 * produces the gain planes of the four facets. Loading sets flags that tell which image is valid;
 * Run then redraws the raw image, filters it and passes the result to the final image. Calibration
 * drives the same loaders over a set of scans, smooths each redrawn scan into a plane, saves the
 * planes and loads them back. The planes change meaning on the way: during Calibration planes 1 to
 * 3 hold averaged levels, and LoadCalibration turns levels into gains. The images, the resolution
 * and the plate size are globals, so these steps depend on their order.
 */
#include "scanner-sdk/image/artwork.h"

#include "scanner-sdk/calibrationData.h"
#include "scanner-sdk/image/kitFilters.h"
#include "scanner-sdk/image/kitInternal.h"
#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/tempFile.h"

#include "platform/foundation/runLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A global object: its constructor allocates the planes during static initialisation.
TArtwork Art;

TArtwork::TArtwork() : planeWidth(GEO_WIDTH), planeHeight(GEO_HEIGHT)
{
    InitCalibration();
}

// Sets each gain to 1, which leaves pixels unchanged. Memory is allocated on the first call only,
// so later resets keep the plane addresses. facetRatio and planeLevel are not touched.
void TArtwork::InitCalibration()
{
    const size_t n = size_t(planeWidth) * size_t(planeHeight);
    for (auto& plane : gainPlane) {
        if (!plane)
            plane.reset(new float[n]);
        std::fill_n(plane.get(), n, 1.0f);
    }
}

// The four facets are the left and right halves of the even and the odd raw rows. 600 columns are
// left out at both ends of each half: a width of 5000 gives c = 2500 and n = 1300, so columns 600
// to 1899 and 3100 to 4399. An image too narrow or too low for a sample yields four zeros.
void TArtwork::FrameAvg(float out[4])
{
    const TScanImage& raw = *gRawImage;
    const int width = raw.fGetWidth(), height = raw.fGetHeight();
    const int c = width / 2;
    const int n = c - 1200;
    // Both margins are even, so y always lands on an even row and y + 1 on its odd partner.
    const int margin = gResolution == 0 ? 150 : 82;
    double sum[4] = {};
    int64_t taken = 0; // samples per facet: the same for all four
    const auto add = [n](const uint16_t* p) {
        int64_t s = 0;
        for (int i = 0; i < n; ++i)
            s += p[i];
        return double(s);
    };
    if (n >= 1) {
        for (int y = margin; y < height - margin; y += 2) {
            const uint16_t* even = raw.Row(y);
            const uint16_t* odd = raw.Row(y + 1);
            sum[0] += add(even + 600);
            sum[1] += add(even + c + 600);
            sum[2] += add(odd + 600);
            sum[3] += add(odd + c + 600);
            taken += n;
        }
    }
    for (int k = 0; k < 4; ++k)
        out[k] = taken ? float(sum[k] / double(taken)) : 0.0f;
}

namespace {

// Each value over the largest, or 1 when the largest is 0.
void normalise(const float in[4], float out[4])
{
    // 200, 100, 150, 50 becomes 1, 0.5, 0.75, 0.25. Only the proportions remain, so scans of
    // different exposure can be compared.
    const float a = TArtwork::MaxVal(in, 4);
    for (int k = 0; k < 4; ++k)
        out[k] = a != 0 ? in[k] / a : 1.0f;
}

} // namespace

// Stores the proportions of this scan as the reference that FindZero matches against, so it must
// run before FindZero. The caller gets the plain averages.
void TArtwork::Cal3FacetRelation(float out[4])
{
    FrameAvg(out);
    normalise(out, facetRatio);
}

// Finds the cyclic shift at which this scan's facet proportions best fit facetRatio, by least
// squared distance. With a reference of 1, 0.9, 0.8, 0.7 and a scan of 0.7, 1, 0.9, 0.8, shift 1
// fits exactly and is returned. Equal distances keep the smaller shift. The out array holds the
// averages before normalising, from which Calibration takes the level.
int TArtwork::FindZero(float out[4])
{
    FrameAvg(out);
    float v[4];
    normalise(out, v);
    int best = 0;
    double bestD = 1000000.0;
    for (int j = 0; j < 4; ++j) {
        double d = 0;
        for (int k = 0; k < 4; ++k) {
            const double e = double(facetRatio[k]) - double(v[(j + k) % 4]);
            d += e * e;
        }
        if (d < bestD) {
            bestD = d;
            best = j;
        }
    }
    return best;
}

float TArtwork::MaxVal(const float* values, int n)
{
    return n >= 1 ? *std::max_element(values, values + n) : 0.0f;
}

namespace {

// SetPath compares and stores folders in this form, so a name with and without its final slash
// counts as the same folder.
std::string withSlash(const char* dir)
{
    std::string d = dir ? dir : "";
    if (d.empty() || d.back() != '/')
        d += '/';
    return d;
}

// The gain of one smoothed plane element: the scan's level over it, within 0.25 .. 4.
inline float gainOf(float level, float v)
{
    if (v == 0)
        return 1.0f;
    const float q = level / v;
    // True only for NaN, which std::clamp would pass on into the plane. An ordinary level of 3000
    // over 1500 gives 2, while 3000 over 500 gives 6 and is limited to 4.
    if (q != q)
        return 1.0f;
    return std::clamp(q, 0.25f, 4.0f);
}

// Gives the run loop of the calling thread its slice for pending events.
void processEvents()
{
    if (plat::RunLoop::available())
        plat::RunLoop::current().runFor(0.01);
}

bool readFloats(FILE* f, float* out, size_t n)
{
    return std::fread(out, sizeof(float), n, f) == n;
}

} // namespace

// Loads only when the folder changes. A path that does not fit is refused as a whole, since a
// shortened one would name a different folder. The new folder is remembered even if its file then
// turns out to be unusable.
void TArtwork::SetPath(const char* dir)
{
    if (!dir)
        return;
    const std::string d = withSlash(dir);
    if (d == calibrationDir)
        return;
    if (d.size() >= sizeof calibrationDir) {
        dbgLog("ERR: calibration folder too long: %s", d.c_str());
        return;
    }
    CopyText(calibrationDir, sizeof calibrationDir, d.c_str());
    LoadCalibration(d.c_str());
}

void TArtwork::LoadCalibration(const char* dir)
{
    const std::string path = withSlash(dir) + "section.dat";
    dbgLog("new calibartion path::%s", path.c_str());
    const int r = checkCalibrationFileValid(path.c_str());
    // A file that fails the check resets the gains to 1, whereas one that cannot be opened or read
    // in full leaves the present gains in place.
    if (r < 0) {
        InitCalibration();
        return;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        dbgLog("LoadCalibration file error::%s", path.c_str());
        return;
    }
    dbgLog("load file::%s", path.c_str());
    const int W = planeWidth, H = planeHeight;
    const size_t n = kit::Count(W, H);
    // Read in full before anything changes, so that a file cut short leaves the planes as
    // they were. Files with extra rows carry 120 of them after planes 1 and 2.
    const long skip = r > 0 ? 480L * W : 0;
    // Four planes of n floats take 16 * n bytes, so a fourth plane is expected only when r exceeds
    // that.
    const bool withPlane0 = int64_t(r) > 16 * int64_t(n);
    float ratio[4], level[4];
    auto read = kit::NewArray<float>((withPlane0 ? 4 : 3) * n);
    float* plane1 = read.get();
    float* plane2 = plane1 + n;
    float* plane3 = plane2 + n;
    bool ok = readFloats(f, ratio, 4) && readFloats(f, level, 4) && readFloats(f, plane1, n) &&
        std::fseek(f, skip, SEEK_CUR) == 0 && readFloats(f, plane2, n) && std::fseek(f, skip, SEEK_CUR) == 0 &&
        readFloats(f, plane3, n) && (!withPlane0 || readFloats(f, plane3 + n, n));
    std::fclose(f);
    if (!ok) {
        dbgLog("LoadCalibration file error::%s", path.c_str());
        return;
    }
    std::copy(ratio, ratio + 4, facetRatio);
    std::copy(level, level + 4, planeLevel);
    std::copy(plane1, plane1 + n, gainPlane[1].get());
    std::copy(plane2, plane2 + n, gainPlane[2].get());
    std::copy(plane3, plane3 + n, gainPlane[3].get());
    if (withPlane0)
        std::copy(plane3 + n, plane3 + 2 * n, gainPlane[0].get());
    else
        std::fill_n(gainPlane[0].get(), n, 1.0f);
    // Frees the three or four planes just read before the scratch plane is allocated, which keeps
    // the peak memory down.
    read.reset();
    auto scratch = kit::NewArray<float>(n);
    for (int k = 0; k < 4; ++k) {
        float* plane = gainPlane[k].get();
        // Smoothing comes before the division, so single noisy elements do not turn into gains of
        // their own. An element equal to planeLevel[k] ends up with gain 1.
        BoxLineBlur(plane, scratch.get(), W, H, 5, 255);
        for (size_t i = 0; i < n; ++i)
            plane[i] = gainOf(planeLevel[k], plane[i]);
    }
}

// Writes the planes as they stand, so planes 1 to 3 must hold averaged levels at this moment, not
// gains: LoadCalibration divides by what it reads. If the folder cannot be created, that is logged
// and the failing fopen then gives the false result.
bool TArtwork::SaveCalibration(const char* dir)
{
    const std::string d = withSlash(dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(d, ec)) {
        std::filesystem::create_directories(d, ec);
        if (ec)
            dbgLog("Error creating directory path: %s", ec.message().c_str());
    }
    const std::string path = d + "section.dat";
    TTempFile file(path.c_str());
    FILE* f = std::fopen(file.path(), "wb");
    if (!f)
        return false;
    const size_t n = kit::Count(planeWidth, planeHeight);
    bool ok = std::fwrite(facetRatio, sizeof(float), 4, f) == 4 && std::fwrite(planeLevel, sizeof(float), 4, f) == 4;
    // Plane 0 goes last because LoadCalibration reads it last, as the optional one.
    for (int k : {1, 2, 3, 0})
        ok = ok && std::fwrite(gainPlane[k].get(), sizeof(float), n, f) == n;
    // fclose stands first so that the file is closed even after a failed write. Its own result
    // counts because buffered data may reach the disk only here; commit follows only if all of it
    // succeeded.
    ok = std::fclose(f) == 0 && ok;
    return ok && file.commit();
}

void TArtwork::FacetSplit()
{
    Kit.ImageFacetSplit(gGeoImage->Pixels(), gGeoImage->fGetWidth(), gGeoImage->fGetHeight());
}

void TArtwork::FacetCombine()
{
    Kit.ImageFacetCombine(gGeoImage->Pixels(), gGeoImage->fGetWidth(), gGeoImage->fGetHeight());
}

// Expects the image split into four facet blocks one above the other, and overwrites the border of
// each with its nearest inner values. For 1000 x 400 each block has 100 rows; columns 100 to 899
// and rows 25 to 74 are kept and the rest is filled from them.
void TArtwork::EdgeExtend(float* image, int width, int height)
{
    const int q = height / 4;
    const int n = int(width * 0.1), e = int(q * 0.25);
    if (!image || width - 2 * n <= 0 || q - 2 * e <= 0)
        return;
    const size_t w = size_t(width);
    for (int b = 0; b < 4; ++b) {
        float* block = image + size_t(b) * size_t(q) * w;
        for (int y = e; y < q - e; ++y) {
            float* r = block + size_t(y) * w;
            std::fill(r, r + n, r[n]);
            std::fill(r + width - n, r + width, r[width - n - 1]);
        }
        // Whole rows: the corners take the inner rectangle's corners with them.
        for (int y = 0; y < e; ++y)
            std::memcpy(block + size_t(y) * w, block + size_t(e) * w, sizeof(float) * w);
        for (int y = q - e; y < q; ++y)
            std::memcpy(block + size_t(y) * w, block + size_t(q - e - 1) * w, sizeof(float) * w);
    }
}

// The mean of two patches of 100 x 100 pixels, hence the division by 20000. An image that does not
// contain both patches gives 0.
int TArtwork::FindRawAvg(int)
{
    const TScanImage& raw = *gRawImage;
    const int y0 = RAW_HEIGHT / 3;
    if (y0 < 0 || y0 + 100 > raw.fGetHeight() || raw.fGetWidth() < 2540)
        return 0;
    int64_t sum = 0;
    for (int y = y0; y < y0 + 100; ++y) {
        const uint16_t* r = raw.Row(y);
        for (int x = 780; x < 880; ++x)
            sum += r[x];
        for (int x = 2440; x < 2540; ++x)
            sum += r[x];
    }
    return int(sum / 20000);
}

// Checks everything before changing anything, so a refused image leaves the previous one in place.
// Rows beyond GEO_HEIGHT are dropped. True means that the pixels were taken over, even if no plate
// size was found.
bool TArtwork::LoadRawImage(const uint16_t* pixels, int width, int height, int sampleTicks, int resolution,
                            int sizeIndex)
{
    TScanImage& raw = *gRawImage;
    TWorkImage& geo = *gGeoImage;
    const int rows = std::min(height, GEO_HEIGHT);
    // Rounded down to a multiple of four, for example 10 to 8, because the facet code divides the
    // work image into four blocks of equal height.
    const int geoRows = rows / 4 * 4;
    if (!pixels || width < 1 || width > RAW_WIDTH || rows < 1 || int64_t(width) * rows > raw.Capacity() ||
        int64_t(geo.fGetWidth()) * geoRows > geo.Capacity()) {
        dbgLog("ERR: LoadRawImage %d x %d refused", width, height);
        return false;
    }
    raw.sampleTicks = sampleTicks;
    raw.Resize(width, rows);
    geo.Resize(geo.fGetWidth(), geoRows);
    rawLoaded = true;
    // The work and final images still show the previous scan and no longer belong to the raw
    // image.
    geoLoaded = finLoaded = false;
    std::memcpy(raw.Pixels(), pixels, sizeof(uint16_t) * size_t(width) * size_t(rows));

    gSizeIP = sizeIndex;
    if (sizeIndex >= 0) {
        gResolution = resolution == 64 ? 1 : 0;
    } else {
        // The plate size whose final height fits the scanned lines; a 64 um match wins.
        for (int mode = 0; mode < 2; ++mode)
            for (int p = 0; p < 6; ++p) {
                const int h = gSizeIPs[mode][p].height;
                // A plate of height 2000 accepts 2030 to 2058 scanned lines. The break leaves only
                // the inner loop, so mode 1 is searched even after a match in mode 0 and may
                // replace it.
                if (h + 30 <= rows && rows <= h + 58) {
                    gResolution = mode;
                    gSizeIP = p;
                    break;
                }
            }
        // Without a matching plate the final image and the geometry keep their previous size.
        if (gSizeIP < 0)
            return true;
    }
    const TIPSize* size = CurrentIPSize(gResolution);
    if (!size) {
        dbgLog("LoadRawImage: plate size %d unknown", gSizeIP);
        return true;
    }
    gFinImage->Resize(size->width, size->height);
    Geo.UpdateROI((GEO_WIDTH - gSizeIPs[0][gSizeIP].width) / 2, (geo.fGetHeight() - gFinImage->fGetHeight()) / 2);
    Geo.InitGeo();
    return true;
}

// An image narrower than a raw scan is taken as finished and goes straight to the final image.
// Clearing rawLoaded makes Run and ShowImage leave it alone. Wider images pass -1, so the plate
// size is worked out from the number of rows.
void TArtwork::LoadRawImage(const TScanImage& image)
{
    const int width = image.fGetWidth(), height = image.fGetHeight();
    if (width < RAW_WIDTH) {
        if (gFinImage->Resize(width, height) && image.Bytes())
            std::memcpy(gFinImage->Pixels(), image.Pixels(), size_t(image.Bytes()));
        rawLoaded = false;
        return;
    }
    LoadRawImage(image.Pixels(), width, height, image.sampleTicks, image.fGetResolution(), -1);
}

void TArtwork::LoadRawImage(const char* path)
{
    // Cleared before the file is opened, so after a failed load no flag is set. Calibration
    // recognises a missing scan by this.
    gSizeIP = -1;
    rawLoaded = geoLoaded = finLoaded = false;
    TScanImage file;
    if (!path || !file.LoadFromFile(path)) {
        dbgLog("LoadRawImage: cannot load %s", path ? path : "");
        return;
    }
    const int width = file.fGetWidth(), height = file.fGetHeight();
    // The width alone decides what a file contains: 7000 and RAW_WIDTH are raw scans, 1628 is a
    // work image and any other width is a finished image.
    if (width == 7000) {
        // Two raw rows per stored line; lines beyond the work height are not needed.
        const int lines = std::min(height, (GEO_HEIGHT + 1) / 2);
        std::vector<uint16_t> rows(size_t(RAW_WIDTH) * 2 * size_t(std::max(lines, 0)), 0);
        MigrationImage(rows.data(), file.Pixels(), lines);
        LoadRawImage(rows.data(), RAW_WIDTH, 2 * lines, file.sampleTicks, file.fGetResolution(), gSizeIP);
    } else if (width == RAW_WIDTH) {
        LoadRawImage(file.Pixels(), width, height, file.sampleTicks, file.fGetResolution(), gSizeIP);
    } else if (width == 1628) {
        // An already redrawn image: its overlap with the work image, the rest 0.
        TWorkImage& geo = *gGeoImage;
        if (!geo.Resize(GEO_WIDTH, GEO_HEIGHT))
            return;
        std::fill_n(geo.Pixels(), geo.fGetCount(), 0.0f);
        const int columns = std::min(width, GEO_WIDTH), rows = std::min(height, GEO_HEIGHT);
        for (int y = 0; y < rows; ++y)
            std::copy(file.Row(y), file.Row(y) + columns, geo.Row(y));
        geo.SetModelText(file.modelText);
        geo.SetMakeText(file.makeText);
        geoLoaded = true;
    } else {
        TLastImage& fin = *gFinImage;
        if (!fin.Resize(width, height))
            return;
        if (file.Bytes())
            std::memcpy(fin.Pixels(), file.Pixels(), size_t(file.Bytes()));
        fin.SetModelText(file.modelText);
        fin.SetMakeText(file.makeText);
        finLoaded = true;
    }
}

void TArtwork::ShowImage()
{
    if (!rawLoaded)
        return;
    Kit.Geo2FinROI();
    gFinImage->SetModelText(gRawImage->modelText);
    gFinImage->SetMakeText(gRawImage->makeText);
    gGeoImage->SetModelText(gRawImage->modelText);
    gGeoImage->SetMakeText(gRawImage->makeText);
}

// The order matters: the filters work on the redrawn image, and ShowImage copies the region to the
// final image only after they are done. Without a raw image nothing happens, so a work or final
// image loaded directly survives.
void TArtwork::Run()
{
    if (rawLoaded) {
        processEvents();
        Geo.DrawAll();
        processEvents();
        if (autoContrast)
            Kit.AutoContrast();
        Kit.AdvStripeRemoverH();
    }
    ShowImage();
}

// Turns the redrawn scan in the work image into plane k, overwriting the work image. Splitting
// first keeps the blur within one facet, as each block of q rows is smoothed separately;
// EdgeExtend needs the same split layout, so FacetCombine comes last.
void TArtwork::MakePlane(int k, float* scratch)
{
    TWorkImage& geo = *gGeoImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight(), q = H / 4;
    if (W <= 0 || q <= 0)
        return;
    FacetSplit();
    for (int b = 0; b < 4; ++b)
        BoxLineBlur(geo.Row(b * q), scratch, W, q, 55, 55);
    EdgeExtend(geo.Pixels(), W, H);
    FacetCombine();
    // The redrawn image is at most as tall as the plane: its last row fills the rest.
    float* plane = gainPlane[k].get();
    const int rows = std::min(H, planeHeight), columns = std::min(W, planeWidth);
    // With 1990 redrawn rows and a plane of 2000, plane rows 1990 to 1999 all repeat row 1989.
    for (int y = 0; y < planeHeight; ++y)
        std::memcpy(plane + size_t(y) * size_t(planeWidth), geo.Row(std::min(y, rows - 1)),
                    sizeof(float) * size_t(columns));
}

// Returns -1 when a scan cannot be loaded as a raw image, -2 when it has too few rows, and
// otherwise 1. A failed save is logged, brings back the earlier gains and still returns 1.
int TArtwork::Calibration(const char* folder, const char* target)
{
    const std::string dir = withSlash(folder);
    const auto load = [&](int n) {
        char name[16];
        std::snprintf(name, sizeof name, "Cald%d.tif", n);
        LoadRawImage((dir + name).c_str());
        if (!rawLoaded)
            return -1;
        return gRawImage->fGetHeight() < GEO_HEIGHT - 44 ? -2 : 1;
    };
    // A trial pass over all four scans, so that an incomplete set is turned away before any plane
    // is changed. Scan 0 is used for this check only.
    for (int n = 0; n < 4; ++n)
        if (const int rc = load(n); rc != 1)
            return rc;

    auto scratch = kit::NewArray<float>(size_t(std::max(gGeoImage->Capacity(), 1)));
    float facets[4];
    // Scan 3 comes first because it defines the reference proportions and, with shift 0, the facet
    // order. Scans 1 and 2 are then aligned to it through FindZero.
    int rc = load(3);
    if (rc == 1) {
        Cal3FacetRelation(facets);
        Geo.GeoProcess(0);
        // The level is the mean of the brightest facet. LoadCalibration divides it by the plane,
        // so with a level of 3000 an area averaging 2400 gets a gain of 1.25.
        planeLevel[3] = MaxVal(facets, 4);
        MakePlane(3, scratch.get());
    }
    for (int k : {1, 2}) {
        // rc keeps the first failure: it ends the loop before another scan is loaded and is
        // returned further down.
        if (rc != 1 || (rc = load(k)) != 1)
            break;
        Geo.GeoProcess(FindZero(facets));
        planeLevel[k] = MaxVal(facets, 4);
        MakePlane(k, scratch.get());
    }
    // The planes now hold the scans' averages; the pipeline needs gains again afterwards.
    const auto restoreGains = [this] {
        if (calibrationDir[0])
            LoadCalibration(calibrationDir);
        else
            InitCalibration();
    };
    if (rc != 1) {
        restoreGains(); // a scan went missing midway
        return rc;
    }
    ShowImage();

    std::string saveDir;
    if (target && std::strlen(target) >= 2) {
        saveDir = withSlash(target);
    } else {
        // The scanner's folder, named by the identity text in the last scan's raw-image tag.
        saveDir = dir;
        RAW_TAG tag;
        const TScanImage& raw = *gRawImage;
        if (GetRawTag(&tag, raw.Pixels(), raw.fGetWidth(), raw.fGetHeight()) && IsValidTag(&tag)) {
            char identity[sizeof tag.text + 1];
            // One character longer than the tag's field, leaving room for a terminator after a
            // text that fills it.
            CopyText(identity, sizeof identity, tag.text);
            // The text comes from image data and becomes part of a path, so it is used only if the
            // check accepts it. Otherwise the file is saved in the calibration folder itself.
            if (IsSafeFolderName(identity))
                saveDir = dir + identity + "/";
            else
                dbgLog("ERR: scanner identity refused as a folder name");
        }
    }
    if (!SaveCalibration(saveDir.c_str())) {
        dbgLog("ERR: calibration not saved in %s", saveDir.c_str());
        restoreGains();
        return 1;
    }
    // The gains of the file just written, from the folder they now belong to.
    CopyText(calibrationDir, sizeof calibrationDir, saveDir.size() < sizeof calibrationDir ? saveDir.c_str() : "");
    LoadCalibration(saveDir.c_str());
    return 1;
}
