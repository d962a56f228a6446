#pragma once
// Joins the upper and lower half of a cephalometric line-sensor image into one image.
//
// The full stitch correlates sample columns ("guides") of the band both halves see,
// turns the correlation peaks into one shift per guide, warps one half so that its
// seam follows those shifts, balances the brightness across the seam and composes
// the two final parts. The stitch without warp only balances and composes. Both
// calls return codes and never throw; their notices and error texts are left in the
// message text. One stitcher serves one thread at a time.
#include <array>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "imgt/ceph/stitchConf.h"
#include "imgt/imageOnPosition.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointDelta.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "imgt/vectorWrapper.h"

namespace imgt::ceph {

class CephStitcher {
public:
    using WarpConfig = ceph::WarpConfig;
    static constexpr WarpConfig WarpUp = ceph::WarpUp;
    static constexpr WarpConfig WarpDn = ceph::WarpDn;

    // Whether getMovedRect also takes the column offset off the width.
    enum MoveOpt : int { CutOffsetWidth = 0, KeepWidth = 1 };

    // Where an image dump goes.
    enum DumpFolder : int { FolderRoot = 0, FolderDump = 1, FolderSeq = 2 };

    // Classification of a correlation map; Undefined is never produced by one.
    enum PosKind : int { Undefined = 0, Single = 1, Spot = 2, Shape = 3, Rejected = 4 };

    // Every rectangle of one stitch, derived from the source and the configuration.
    struct CephImgDesc {
        bool initialised = false;
        int columnOffset = 0;
        int overlapRows = 0;
        int splitRow = 0;
        bool showAll = false;
        Rect imageRect;
        double pixelMm = 0;
        Rect cropRect;
        Rect croppedUp;
        Rect croppedDn;
        int overlapMargin = 0;
        Rect overlapUp; // the band both halves see, in the upper half
        Rect overlapDn; // the same band in the lower half
        Rect finalUp;   // what of each half makes up the stitched image
        Rect finalDn;
        int finalWidth = 0;
        int finalHeight = 0;
        int maxAbsDeltaYPos = 0; // row shifts the seam can absorb
        int maxAbsDeltaYNeg = 0;

        // Raises when a half misses cropRect; negative sizes throw Rect's exceptions.
        void init(const ImageT2<unsigned short>& src, const StitchConf& conf);
    };

    // The upper and the lower band, each with its position in the source.
    struct ImagePair {
        ImageOnPosition<float> upper;
        ImageOnPosition<float> lower;
    };

    // One sample column.
    struct Guide {
        bool active = false; // its map is (re)computed by the next corrmapsCalc
        double quality = 0;
        double wFactor = 0; // template width factor of the second pass
        Rect templRect;     // template in the upper band
        PointDelta move;    // origin in the lower band at zero shift, and the shifts searched
    };

    class DeltaVector;

    class GuideVector : public VectorWrapper<Guide> {
    public:
        explicit GuideVector(std::ostream& messages) : messages(messages) {}
        GuideVector(const GuideVector&) = default;
        ~GuideVector() override = default;

        // tgt: the lower band's rectangle, src: the upper band's; only their sizes count.
        void init(double pixelMm, const Rect& tgt, const Rect& src);
        // Edge images of orig into prc, and every guide's quality from them.
        void evaluateQuality(const ImagePair& orig, ImagePair& prc);
        static void prcImage(const ImageT2<float>& in, ImageT2<float>& out);
        Size searchzoneSize() const;
        Size searchzoneSizeOf(int i) const;
        // Narrower templates where the first pass saw the column shift vary.
        void updateForReprocess(const DeltaVector& deltas);
        // Spread of the column shift around guide i, or -1 when too few shifts are known.
        int getMaxDeltaXDiff(std::size_t i, const DeltaVector& deltas, double w) const;

        int step = 0;
        int count = 0;
        Delta dX;
        Delta dY;
        int templW = 0;
        int templH = 0;
        std::ostream& messages;
    };

    class Classification {
    public:
        explicit Classification(PosKind kind = Undefined) : kind(kind) {}
        // Classifies one map by the shape of its maximum; an empty map raises.
        Classification(const ImageT2<float>& corrmap, const Guide& guide);

        PosKind kind = Undefined;
        float value = 0;
        double x = 0; // map position of the result
        double y = 0;
        std::vector<PixelT<float, int>> pixels;
        ImageT2<float> shapeImage;
        std::array<ImageT2<unsigned char>, 3> lineMasks;

        // Fall-off profiles: expected drop from the maximum by distance in pixels.
        static std::vector<double> getSingleRadius();
        static std::vector<double> getSpotTestMin();
        static std::vector<double> getSpotTestFew();
        static std::vector<double> getSpotTestGood();

        // 0 passed; negative values name the failed condition.
        static int testGeneral(const ImageT2<float>& corrmap, const PixelT<float, int>& m, int& count);
        static int testSingle(const ImageT2<float>& corrmap, const PixelT<float, int>& m);
        static int testSpot(const ImageT2<float>& corrmap, double quality, const PixelT<float, int>& m,
                            std::vector<PixelT<float, int>>& spot);
        static int testShape(const ImageT2<float>& corrmap, const PixelT<float, int>& m,
                             std::vector<PixelT<float, int>>& pixels, ImageT2<float>& shapeImage,
                             ImageT2<unsigned char>& mask1, ImageT2<unsigned char>& mask2,
                             ImageT2<unsigned char>& mask3);
        static double calcFilterVal(const PointT<int>& p, const PointT<int>& centre,
                                    const std::vector<double>& profile);
        static int calcRowsAbove(const ImageT2<float>& polar, float v, const std::vector<double>& profile);
        static void filterShapePixels(const std::vector<PixelT<float, int>>& in, std::vector<PixelT<float, int>>& out);
        static void calcCenter(const std::vector<PixelT<float, int>>& pixels, float& value, double& cx, double& cy);
        static double getShapeMaxDiff(double v);
        static double getSpotMaxDiff(double v);
        static void generateFilter(const std::vector<double>& profile, const PointT<int>& centre, const Size& size,
                                   ImageT2<float>& out);
        static void calcLeastSquareFit(const std::vector<PixelT<float, int>>& pixels, double& slope, double& intercept,
                                       double& r2);
    };

    // The shift (columns right, rows down) that moves the lower half onto the upper
    // at one guide.
    struct DeltaPos {
        bool valid = false;
        int dX = 0;
        int dY = 0;
        PosKind kind = Undefined;
        std::vector<PointT<int>> points; // candidate shifts of a Shape
    };

    // One run of consecutive Shape positions and the anchors around it.
    struct ShapeRange {
        std::size_t first = 0;
        std::size_t last = 0;
        bool leftValid = false;
        bool rightValid = false;
        int leftDX = 0;
        int leftDY = 0;
        int rightDX = 0;
        int rightDY = 0;
        std::vector<PointT<double>> estimates;
    };

    class DeltaVector : public VectorWrapper<DeltaPos> {
    public:
        DeltaVector() = default;
        DeltaVector(const DeltaVector&) = default;
        DeltaVector& operator=(const DeltaVector&) = default;
        ~DeltaVector() override = default;

        void process(const GuideVector& guides, const std::vector<Classification>& classes, const CephImgDesc& desc,
                     int step);
        void init(const GuideVector& guides, const std::vector<Classification>& classes);
        void shapeRangesInterpolate(const std::vector<Classification>& classes, const GuideVector& guides,
                                    std::vector<ShapeRange>& ranges);
        void shapeRangesDefine(const std::vector<Classification>& classes, const std::vector<ShapeRange>& ranges);
        void shapeDefine(std::size_t i, bool fromRight, const std::vector<Classification>& classes,
                         const PointT<double>& estimate);
        // Rejects peaks, then steps, against the neighbouring shifts.
        void validate();
        bool validatePos(std::size_t i, bool& peak, bool& step) const;
        static bool detectStepPeak(int a, int cur, int b, bool& peak, bool& step);
        // Runs of equal shifts keep only their ends.
        void removeRepeat();
        void restrictDeltas(int maxStretchUm);
        void getMinMaxDeltaY(int& min, int& max) const;
        int getLeftValidFrom(std::size_t i) const;
        int getRightValidFrom(std::size_t i) const;

        double pixelMm = 0;
        int maxAbsDeltaYNeg = 0;
        int maxAbsDeltaYPos = 0;
        int maxGap = 0; // positions over which a shape run may take a neighbour's shift
    };

    // Bends one half so that its seam follows the shifts.
    class Warper {
    public:
        // One strip: its seam corners in the source and where they go.
        struct WarpMapping {
            int idx = 0;
            PointT<int> srcL;
            PointT<int> tgtL;
            PointT<int> srcR;
            PointT<int> tgtR;
        };

        Warper(std::ostream& messages, WarpConfig warpConfig) : warpConfig(warpConfig), messages(messages) {}

        void process(const ImageT2<unsigned short>& src, const CephImgDesc& desc, const GuideVector& guides,
                     const DeltaVector& deltas, ImageT2<unsigned short>& out);
        void init(const CephImgDesc& desc, const GuideVector& guides, const DeltaVector& deltas);
        void fitMappingToTgt(const CephImgDesc& desc);
        void doWarp(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& out);

        std::vector<PixelT<unsigned short, int>> marks;
        WarpConfig warpConfig;
        std::vector<WarpMapping> mappings; // right to left
        std::ostream& messages;
    };

    // Balances the warped half's brightness against the kept half near the seam.
    class CephBB {
    public:
        struct BbCol {
            double warpedVal = 0;
            double origVal = 0;
            double ratio = 0;  // origVal / warpedVal within 0.5 .. 2
            double change = 0; // relative edge strength at the seam
            int len = 0;       // rows over which the correction fades; 0: none
        };

        void process(const ImageT2<unsigned short>& orig, ImageT2<unsigned short>& warped, const CephImgDesc& desc,
                     const DeltaVector& deltas, WarpConfig cfg);
        void calcRatios(const ImageT2<unsigned short>& orig, const ImageT2<unsigned short>& warped,
                        const CephImgDesc& desc);
        void effectMapInit(const ImageT2<unsigned short>& warped);
        void effectMapInterpolate();
        void effectMapHorizFadeouts(const CephImgDesc& desc);
        void effectMapBlur();
        void applyFilter(ImageT2<unsigned short>& warped) const;
        // The ratio table; 0, or -1 when the file cannot be written.
        int dumpToFile(const std::string& path) const;

        int warpConfig = 0;
        std::vector<BbCol> cols;          // one per column of the overlap band
        ImageOnPosition<float> effectMap; // correction factor - 1, placed in the warped image
    };

    // The working set of one stitch.
    struct PrcData {
        explicit PrcData(std::ostream& messages) : guides(messages) {}

        ImagePair orig; // float bands
        ImagePair prc;  // their edge images
        GuideVector guides;
        ImagePair src; // median-filtered bands, the ones correlated
        std::vector<ImageT2<float>> corrmaps;
        std::vector<Classification> classes;
        DeltaVector deltas;
        CephBB bb;
    };

    CephStitcher() = default;
    CephStitcher(const CephStitcher&) = delete;
    CephStitcher& operator=(const CephStitcher&) = delete;

    // 0; -1 src empty, -2 no pixel size, -3 dst shares src's pixels, -4 no overlap,
    // -5 too few sample positions; -11 imgt::Exception, -12 std::bad_alloc, -13 other
    // std::exception, -14 anything else. dst is written only by the composition, the last
    // step before the stage dumps.
    int stitch(const ImageT2<unsigned short>& src, const StitchConf& conf, ImageT2<unsigned short>& dst);
    // Balance and composition only: 0; -1 imgt::Exception, -2 std::bad_alloc, -3 other
    // std::exception, -4 anything else.
    int stitchNoWarp(const ImageT2<unsigned short>& src, const StitchConf& conf, ImageT2<unsigned short>& dst);

    // Notices and error texts of the last stitch call.
    std::string getMessages() const { return messages.str(); }

    // roi of the source as it lies in the stitched image.
    static Rect getMovedRect(const Rect& roi, const StitchConf& conf, MoveOpt opt);

    // The two bands the guides compare.
    static void origimagesInit(const ImageT2<unsigned short>& src, const CephImgDesc& desc, ImagePair& out);
    static void srcimagesProcess(const ImagePair& in, ImagePair& out);
    static void corrmapsCalc(const GuideVector& guides, const ImagePair& pair, std::vector<ImageT2<float>>& corrmaps);
    static void corrmapsClassify(const std::vector<ImageT2<float>>& corrmaps, const GuideVector& guides,
                                 std::vector<Classification>& out);
    static void applyBlend(const ImageT2<unsigned short>& orig, ImageT2<unsigned short>& warped,
                           const CephImgDesc& desc, WarpConfig cfg);
    void applyOffset(const ImageT2<unsigned short>& orig, const ImageT2<unsigned short>& warped,
                     const CephImgDesc& desc, WarpConfig cfg, ImageT2<unsigned short>& dst);

    // Debug dumps. initDumping: 0 on; -1 root, -2 dump folder, -3 time-stamped dump
    // folder, -4 "seq" folder could not be made.
    int initDumping(const std::string& root, const std::string& name);
    bool isDumping() const { return dumping; }
    const std::string& getDumpDir() const { return dumpDir; }
    const std::string& getDumpName() const { return dumpName; }
    // First line of a name file; empty when there is none.
    static std::string getCephDumpName(const std::string& path);
    // Saves img and returns its path; empty with dumping off or an unknown folder.
    template <typename T>
    std::string savedebug(const ImageT2<T>& img, DumpFolder folder, const std::string& name) const;
    int dumpImageStrip(const PrcData& data) const;
    int dumpText(const PrcData& data) const;
    void confSave(const std::string& file, const StitchConf& conf, const Rect& a, const Rect& b) const;
    // 0; -1 the file cannot be opened, -2 it is truncated or malformed (nothing changed then).
    static int confLoad(const std::string& path, StitchConf& conf, Rect* a, Rect* b);
    void printSlopes(const ImageT2<float>& img, const PointT<int>& p, int n) const;

private:
    int stitchSteps(const ImageT2<unsigned short>& src, const StitchConf& conf, ImageT2<unsigned short>& dst);

    bool dumping = false;
    std::string rootDir;
    std::string dumpDir;
    std::string seqDir;
    std::string dumpName;
    std::stringstream messages;
};

extern template std::string CephStitcher::savedebug(const ImageT2<float>&, DumpFolder, const std::string&) const;
extern template std::string CephStitcher::savedebug(const ImageT2<unsigned short>&, DumpFolder,
                                                    const std::string&) const;

} // namespace imgt::ceph
