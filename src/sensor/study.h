#pragma once
// Study records: the header of one capture (optional values), its exposures (one per exposed slice of
// the sweep) and, for a layer stack, one layer per reconstructed depth with its raw and processed
// images. Stored as a data-ini group with numbered sections plus one multi-page 16-bit TIFF.
#include <cstddef>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "imgt/rect.h"
#include "sensor/SegmentMask.h"
#include "utils/guarded.h"
#include "utils/time.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil::sensor {

class VerticalCropperFactory;

using StudyIni = rwini::IniTyped<char>;

// An optional value: it counts only while isSet.
template <typename T>
struct Var {
    T value{};
    bool isSet = false;

    void set(const T& v)
    {
        value = v;
        isSet = true;
    }
    void reset()
    {
        value = T();
        isSet = false;
    }
};

// Which layer image a stack's image file holds; every value other than Raw means the processed one.
enum StudyImageType : int {
    Raw = 0,
    Processed = 1,
};

// Records read from or written to a study file never exceed this many per array; a file stating more
// is refused.
constexpr int kMaxStudyRecords = 64;

class BasicStudy {
public:
    virtual ~BasicStudy();

    // Missing or unconvertible keys unset their values; absent masks stay as they were.
    virtual void readFrom(const StudyIni& ini, const std::string& group);
    // Set values only. The caller owns the group: no header, no blank line.
    virtual void writeTo(StudyIni& ini, const std::string& group) const;
    // patientSize set and 0.
    virtual bool isPatientSizeChild() const;

    Var<int> prog;
    Var<utils::Time> grabTime;
    Var<double> totalExptimeMs;
    Var<double> mas;
    Var<int> bin;
    Var<double> pixelMm;
    Var<bool> isAutofocusExp;
    Var<double> kV;
    Var<double> mA;
    Var<int> mag;
    Var<int> jawSize;
    Var<int> jawGeom;
    Var<int> patientSize; // 0 = child
    Var<SegmentMask> segMaskX; // horizontal, 5 segments, 1 = dark
    Var<SegmentMask> segMaskY; // vertical, 3 segments, 1 = dark
    Var<bool> isTranstomo;
    Var<double> dap;
    Var<std::wstring> nameProgMain;
    Var<std::wstring> nameProgSub;
    Var<std::wstring> namePatient;
    Var<std::wstring> nameOffice;
    Var<int> cephOrientation;

    // Filled from the unit's metadata; not stored in the study file.
    std::vector<int> slices;
    Var<int> cephFilmSize;
    Var<int> eq;
    Var<int> panLayerPos;
    Var<int> pulsedWideBeam;
    Var<float> pulsedImageWidth;
    Var<double> xqv;
    Var<int> tmjPosLeft;
    Var<int> tmjPosRight;
    Var<int> tmjAngleLeft;
    Var<int> tmjAngleRight;
    Var<imgt::Rect> cephSizes;
};

class Exposure {
public:
    virtual ~Exposure();
    virtual void readFrom(const StudyIni& ini, const std::string& section);
    // Creates the section (even for a record with nothing set) and ends it with a blank line.
    virtual void writeTo(StudyIni& ini, const std::string& section) const;

    Var<bool> isRadiated;
    Var<double> exptimeMs;
    Var<int> tgtTooth;
    Var<double> angle;
    Var<std::string> marker;
    Var<bool> isHalfHeight;
    Var<bool> isLowerJaw;
    Var<int> jawSide;
    Var<int> targetTooth;
    Var<double> layerMm;
    Var<double> sliceDist;
    Var<double> slicePosX;
    Var<double> slicePosY;
    Var<int> sliceAngle;
};

// rangesInDescendingSort(a, b): a's begin is greater than b's, the order of a layer's ranges.
bool rangesInDescendingSort(const imgt::RangeT<int>& a, const imgt::RangeT<int>& b);

class StackStudy : public BasicStudy {
public:
    // Copies share the pixels of both images.
    class Layer {
    public:
        virtual ~Layer();
        virtual void readFrom(const StudyIni& ini, const std::string& section);
        virtual void writeTo(StudyIni& ini, const std::string& section) const;

        Var<bool> isCenterLayer;
        Var<bool> isAutoLayer;
        Var<double> depth;
        Var<double> angle;
        Var<double> div; // divisor of the pixel values, for the exposure-quality value
        imgt::ImageT2<unsigned short> rawImage;
        std::vector<imgt::RangeT<int>> rawXrayRanges; // descending begin
        std::vector<imgt::Rect> rawXrayRois;          // after vertical cropping
        imgt::ImageT2<unsigned short> prcImage;
        std::vector<imgt::Rect> prcXrayRois;
    };

    StackStudy();
    ~StackStudy() override;
    StackStudy(const StackStudy&);
    StackStudy& operator=(const StackStudy&);

    void readFrom(const StudyIni& ini, const std::string& group) override;
    // Header, "frameCnt", "exposureCnt", a blank line, then the exposure and layer sections.
    void writeTo(StudyIni& ini, const std::string& group) const override;
    // Recomputes the layer's rawXrayRois from its ranges with the program's vertical cropper; without
    // one, or one that cannot crop the layer's height, they span the whole height (ERR logged).
    virtual void setYcollimatedRawRois(int layerIdx);
    // Pages in order into the layers' raw or processed images. 1; 213 when the pages cannot be
    // counted, 24 without pages, 218 when a page fails to load or is refused, memory for it lacking
    // included (layers loaded before it keep theirs).
    virtual short readImages(const std::string& path, StudyImageType type);
    // One page per layer with an image (empty ones skipped with a warning), written whole through a
    // temporary beside path. 1; 17 when a page or the file cannot be written, 24 when no layer has an
    // image (no file then, an old one stays).
    virtual short writeImages(const std::string& path, StudyImageType type) const;

    // First layer flagged so; -1 when none.
    int getAutoLayerIdx() const;
    int getCenterLayerIdx() const;
    // The slice's share of totalExptimeMs by its width among the layer's ranges, rounded; -1 when an
    // index is out of range or the ranges have no width.
    int getSliceExpTimeMs(std::size_t layerIdx, std::size_t sliceIdx) const;
    // Sizes exposures to the ranges and stores them sorted. Layer indexes are checked (std::out_of_range).
    void setSliceRangesOfLayer(std::size_t layerIdx, const std::vector<imgt::RangeT<int>>& ranges);
    // Grows exposures and ranges (new ranges 0..0) to hold sliceIdx, sets it and sorts.
    void setSliceRangeOfLayer(std::size_t layerIdx, std::size_t sliceIdx, int begin, int end);

    std::vector<Layer> layers;
    std::vector<Exposure> exposures;
    Sptr<VerticalCropperFactory> cropperFactory; // installed by the reconstruction link
};

class FlatStudy : public BasicStudy {
public:
    ~FlatStudy() override;
    void readFrom(const StudyIni& ini, const std::string& group) override;
    void writeTo(StudyIni& ini, const std::string& group) const override;

    std::vector<Exposure> exposures;
};

// Sections group + "_" + kind: unnumbered for one record, numbered from 0 for more; no record adds a
// blank line to group. Instantiated for Exposure and StackStudy::Layer.
template <typename R>
void writeArrayOfHeaders(StudyIni& ini, const std::string& group, const std::string& kind,
                         const std::vector<R>& records);
// Resizes records to group's countKey and reads them over. Without the key records stay; an
// unconvertible count throws the ini's std::runtime_error; a count below 0 or above kMaxStudyRecords
// logs ERR and leaves records unchanged.
template <typename R>
void readArrayOfHeaders(const StudyIni& ini, const std::string& group, const std::string& countKey,
                        const std::string& kind, std::vector<R>& records);

} // namespace vexil::sensor
