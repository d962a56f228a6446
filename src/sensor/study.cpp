/*
 * Stores and loads study records as ini sections and their layer images as a multi-page TIFF, and
 * derives slice times and regions from the layers' column ranges. One forEachStored overload per
 * record type lists its keys; writeFields and readFields run a Writer or a Reader over that same
 * list, so both directions agree. Array counts are kept in the study's group, and reading sizes
 * the arrays from them before it goes through the sections. Images are loaded into layers that
 * already exist, so the layers have to be read or sized before readImages is called.
 */
#include "sensor/study.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "sensor/verticalCropper.h"

namespace vexil::sensor {

namespace {

// A segment mask is stored as its integer form; count is its number of segments when read back.
template <typename M>
struct MaskField {
    // Refers to the record's own mask, so a Reader that fills it changes the record.
    M& var;
    std::size_t count;
};

// Writes what is set; vectors only when not empty.
struct Writer {
    StudyIni& ini;
    const std::string& group;

    // An unset value is skipped, not erased: a key that ini already holds under this name stays.
    template <typename T>
    void operator()(const char* key, const Var<T>& v) const
    {
        if (v.isSet)
            ini.set(group, key, v.value);
    }
    void operator()(const char* key, const MaskField<const Var<SegmentMask>>& m) const
    {
        if (m.var.isSet)
            ini.set(group, key, m.var.value.toInteger());
    }
    template <typename V>
    void operator()(const char* key, const std::vector<V>& v) const
    {
        if (!v.empty())
            ini.set(group, key, v);
    }
};

// Missing or unconvertible values are unset; an absent mask stays as it was; a failed vector read, a
// malformed list included, leaves the vector empty.
struct Reader {
    const StudyIni& ini;
    const std::string& group;

    template <typename T>
    void operator()(const char* key, Var<T>& v) const
    {
        rwini::Rc rc = rwini::Ok;
        // v.value is only the fallback argument. With a negative rc the result is dropped and
        // reset() stores T(), so an earlier value does not survive a failed read.
        const T value = ini.template get<T>(group, key, v.value, rc);
        if (rc < 0)
            v.reset();
        else
            v.set(value);
    }
    void operator()(const char* key, const MaskField<Var<SegmentMask>>& m) const
    {
        rwini::Rc rc = rwini::Ok;
        const int bits = ini.get<int>(group, key, 0, rc);
        // Both value and isSet stay untouched here, so reading into a used record can keep its
        // earlier mask, while the plain values and lists are cleared.
        if (rc < 0)
            return;
        // The integer does not say how many segments it stands for, so the count comes from the
        // field list: 5 for varSegMaskX, 3 for varSegMaskY.
        m.var.value.assign(bits, m.count);
        m.var.isSet = true;
    }
    template <typename V>
    void operator()(const char* key, std::vector<V>& v) const
    {
        // One bad list must not stop the fields after it from being read, so these failures end
        // here. clear() also drops elements that were parsed before the failure. Exceptions of
        // other types still reach the caller.
        try {
            if (ini.getVector(group, key, v) < 0 || !allWellFormed(v))
                v.clear();
        } catch (const std::runtime_error&) {
            v.clear();
        } catch (const std::invalid_argument&) { // a rectangle of negative size
            v.clear();
        }
    }

    // A range ending before it begins spans no columns: the list is as malformed as one that does not parse.
    template <typename V>
    static bool allWellFormed(const std::vector<V>&)
    {
        // Other element types have nothing further to check; for ranges the non-template overload
        // below is the better match.
        return true;
    }
    static bool allWellFormed(const std::vector<imgt::RangeT<int>>& ranges)
    {
        // Equal ends pass, which keeps the 0..0 placeholders made by setSliceRangeOfLayer. A range
        // 10..4 fails, and the Reader then empties the whole list.
        return std::all_of(ranges.begin(), ranges.end(), [](const imgt::RangeT<int>& r) { return r.begin <= r.end; });
    }
};

// M is deduced with its constness: const Var<SegmentMask> from a record being written,
// Var<SegmentMask> from one being read. Each form matches the mask overload of Writer or Reader,
// so one field list serves both.
template <typename M>
MaskField<M> maskField(M& var, std::size_t count)
{
    return MaskField<M>{var, count};
}

// The stored fields of each record with their keys, in file order; S is the record, const or not.
template <typename S, typename F>
void forEachStored(S& s, const F& f, const BasicStudy*)
{
    f("prog", s.prog);
    f("grabTime", s.grabTime);
    f("totalExptimeMs", s.totalExptimeMs);
    f("mas", s.mas);
    f("dap", s.dap);
    f("bin", s.bin);
    f("pixelMm", s.pixelMm);
    f("kV", s.kV);
    f("mA", s.mA);
    f("mag", s.mag);
    f("jawSize", s.jawSize);
    f("jawGeom", s.jawGeom);
    f("patientSize", s.patientSize);
    f("varSegMaskX", maskField(s.segMaskX, 5));
    f("varSegMaskY", maskField(s.segMaskY, 3));
    f("isTranstomo", s.isTranstomo);
    f("nameProgMain", s.nameProgMain);
    f("nameProgSub", s.nameProgSub);
    f("namePatient", s.namePatient);
    f("nameOffice", s.nameOffice);
    f("cephOrientation", s.cephOrientation);
}

// The unnamed pointer is never read; its type alone selects the list. A field added to a list is
// both written and read from then on, and a changed key no longer finds the value in files stored
// earlier.
template <typename S, typename F>
void forEachStored(S& s, const F& f, const Exposure*)
{
    f("isRadiated", s.isRadiated);
    f("exptimeMs", s.exptimeMs);
    f("tgtTooth", s.tgtTooth);
    f("angle", s.angle);
    f("marker", s.marker);
    f("isHalfHeight", s.isHalfHeight);
    f("isLowerJaw", s.isLowerJaw);
    f("jawSide", s.jawSide);
    f("targetTooth", s.targetTooth);
    f("layerMm", s.layerMm);
    f("sliceDist", s.sliceDist);
    f("slicePosX", s.slicePosX);
    f("slicePosY", s.slicePosY);
    f("sliceAngle", s.sliceAngle);
}

// The layer's two images are not fields of the ini; they travel through readImages and
// writeImages.
template <typename S, typename F>
void forEachStored(S& s, const F& f, const StackStudy::Layer*)
{
    f("isCenterLayer", s.isCenterLayer);
    f("isAutoLayer", s.isAutoLayer);
    f("depth", s.depth);
    f("angle", s.angle);
    f("div", s.div);
    f("rawXrayRanges", s.rawXrayRanges);
    f("rawXrayRois", s.rawXrayRois);
    f("prcXrayRois", s.prcXrayRois);
}

// r is const, so forEachStored passes const fields to the Writer. The null pointer carries only
// the record type.
template <typename Record>
void writeFields(const Record& r, StudyIni& ini, const std::string& group)
{
    forEachStored(r, Writer{ini, group}, static_cast<const Record*>(nullptr));
}

template <typename Record>
void readFields(Record& r, const StudyIni& ini, const std::string& group)
{
    forEachStored(r, Reader{ini, group}, static_cast<const Record*>(nullptr));
}

// For base "g_frame", one record gives "g_frame" and three give "g_frame0" to "g_frame2". Writing
// and reading must pass the same total, because a second record also renames the first one's
// section.
std::string sectionName(const std::string& base, std::size_t count, std::size_t i)
{
    return count == 1 ? base : base + std::to_string(i);
}

} // namespace

// ---- BasicStudy ----

BasicStudy::~BasicStudy() = default;

bool BasicStudy::isPatientSizeChild() const
{
    // An unset size also holds 0 by default, so without isSet an unknown patient would count as a
    // child.
    return patientSize.isSet && patientSize.value == 0;
}

void BasicStudy::writeTo(StudyIni& ini, const std::string& g) const
{
    writeFields<BasicStudy>(*this, ini, g);
}

void BasicStudy::readFrom(const StudyIni& ini, const std::string& g)
{
    readFields<BasicStudy>(*this, ini, g);
}

// ---- Exposure ----

Exposure::~Exposure() = default;

void Exposure::writeTo(StudyIni& ini, const std::string& s) const
{
    ini.setGroup(s, "");
    writeFields(*this, ini, s);
    ini.addBlankLine(s);
}

void Exposure::readFrom(const StudyIni& ini, const std::string& s)
{
    readFields(*this, ini, s);
}

// ---- Layer ----

StackStudy::Layer::~Layer() = default;

void StackStudy::Layer::writeTo(StudyIni& ini, const std::string& s) const
{
    ini.setGroup(s, "");
    writeFields(*this, ini, s);
    ini.addBlankLine(s);
}

void StackStudy::Layer::readFrom(const StudyIni& ini, const std::string& s)
{
    readFields(*this, ini, s);
}

// ---- Arrays of records ----

template <typename R>
void writeArrayOfHeaders(StudyIni& ini, const std::string& group, const std::string& kind,
                         const std::vector<R>& records)
{
    const std::string base = group + "_" + kind;
    if (records.empty()) {
        ini.addBlankLine(group);
        return;
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].writeTo(ini, sectionName(base, records.size(), i));
}

template <typename R>
void readArrayOfHeaders(const StudyIni& ini, const std::string& group, const std::string& countKey,
                        const std::string& kind, std::vector<R>& records)
{
    if (!ini.isItem(group, countKey))
        return;
    const std::string base = group + "_" + kind;
    const int count = ini.get<int>(group, countKey);
    // The count sizes arrays that the link and the adapters index: a damaged file must not make them huge.
    if (count < 0 || count > kMaxStudyRecords) {
        VLOG(LS_ERR, "Invalid exposureCnt: %d.", count);
        return;
    }
    const auto n = static_cast<std::size_t>(count);
    // The first n existing records are kept and the rest start out default. readFrom then goes
    // over the stored fields, while what is not stored, such as a layer's images, stays in a kept
    // record.
    records.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        records[i].readFrom(ini, sectionName(base, n, i));
}

// The template bodies are in this .cpp, so a further record type used from another source file
// needs its own instantiation here to link.
template void writeArrayOfHeaders<Exposure>(StudyIni&, const std::string&, const std::string&,
                                            const std::vector<Exposure>&);
template void writeArrayOfHeaders<StackStudy::Layer>(StudyIni&, const std::string&, const std::string&,
                                                     const std::vector<StackStudy::Layer>&);
template void readArrayOfHeaders<Exposure>(const StudyIni&, const std::string&, const std::string&,
                                           const std::string&, std::vector<Exposure>&);
template void readArrayOfHeaders<StackStudy::Layer>(const StudyIni&, const std::string&, const std::string&,
                                                    const std::string&, std::vector<StackStudy::Layer>&);

// ---- StackStudy ----

bool rangesInDescendingSort(const imgt::RangeT<int>& a, const imgt::RangeT<int>& b)
{
    // Strictly greater, as std::sort demands of its comparison. Ranges with equal begins may end
    // up in either order.
    return a.begin > b.begin;
}

StackStudy::StackStudy() = default;
StackStudy::~StackStudy() = default;
StackStudy::StackStudy(const StackStudy&) = default;
StackStudy& StackStudy::operator=(const StackStudy&) = default;

void StackStudy::writeTo(StudyIni& ini, const std::string& group) const
{
    BasicStudy::writeTo(ini, group);
    // A count of 0 is written too: read back, it empties the array, whereas a missing key would
    // leave old records in place.
    ini.set(group, "frameCnt", static_cast<int>(layers.size()));
    ini.set(group, "exposureCnt", static_cast<int>(exposures.size()));
    ini.addBlankLine(group);
    writeArrayOfHeaders(ini, group, "exposure", exposures);
    writeArrayOfHeaders(ini, group, "frame", layers);
}

void StackStudy::readFrom(const StudyIni& ini, const std::string& group)
{
    BasicStudy::readFrom(ini, group);
    readArrayOfHeaders(ini, group, "exposureCnt", "exposure", exposures);
    readArrayOfHeaders(ini, group, "frameCnt", "frame", layers);
}

int StackStudy::getAutoLayerIdx() const
{
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (layers[i].isAutoLayer.isSet && layers[i].isAutoLayer.value)
            return static_cast<int>(i);
    return -1;
}

int StackStudy::getCenterLayerIdx() const
{
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (layers[i].isCenterLayer.isSet && layers[i].isCenterLayer.value)
            return static_cast<int>(i);
    return -1;
}

// With ranges 300..400 and 0..300 and totalExptimeMs 8000, the widths sum to 400: slice 0 gets 100
// / 400 * 8000 = 2000 and slice 1 gets 6000. sliceIdx counts in the stored order, so slice 0 is
// the one with the greatest begin. A total left at its default 0 gives 0, not -1.
int StackStudy::getSliceExpTimeMs(std::size_t layerIdx, std::size_t sliceIdx) const
{
    if (layerIdx >= layers.size())
        return -1;
    const std::vector<imgt::RangeT<int>>& ranges = layers[layerIdx].rawXrayRanges;
    if (sliceIdx >= ranges.size())
        return -1;
    // Summed as double, since end - begin and the sum could overflow an int.
    double total = 0;
    for (const imgt::RangeT<int>& r : ranges)
        total += static_cast<double>(r.end) - r.begin;
    // No width to share the time by: the slice's time is unknown.
    if (!(total > 0))
        return -1;
    const imgt::RangeT<int>& r = ranges[sliceIdx];
    const double t = std::round((static_cast<double>(r.end) - r.begin) / total * totalExptimeMs.value);
    // The negated comparisons also catch NaN, which compares false with everything and so returns
    // INT_MIN here. The cast below is undefined for NaN and for values outside int.
    if (!(t > INT_MIN))
        return INT_MIN;
    if (!(t < INT_MAX))
        return INT_MAX;
    return static_cast<int>(t);
}

void StackStudy::setSliceRangesOfLayer(std::size_t layerIdx, const std::vector<imgt::RangeT<int>>& ranges)
{
    // at() throws before exposures is touched, so a bad index leaves the study unchanged.
    Layer& layer = layers.at(layerIdx);
    // exposures belongs to the whole study, not to one layer: its size follows the list set last,
    // and a shorter list drops the records at the end.
    exposures.resize(ranges.size());
    layer.rawXrayRanges = ranges;
    std::sort(layer.rawXrayRanges.begin(), layer.rawXrayRanges.end(), rangesInDescendingSort);
}

// sliceIdx is a position in the list as it is now sorted, and the range may move from there. On an
// empty layer, index 1 with 5..9 first gives 0..0, 5..9; after the sort 5..9 is at index 0, and
// the next call with index 1 replaces the placeholder.
void StackStudy::setSliceRangeOfLayer(std::size_t layerIdx, std::size_t sliceIdx, int begin, int end)
{
    Layer& layer = layers.at(layerIdx);
    if (exposures.size() < sliceIdx + 1)
        exposures.resize(sliceIdx + 1);
    if (layer.rawXrayRanges.size() < sliceIdx + 1)
        layer.rawXrayRanges.resize(sliceIdx + 1, imgt::RangeT<int>(0, 0));
    layer.rawXrayRanges[sliceIdx] = imgt::RangeT<int>(begin, end);
    std::sort(layer.rawXrayRanges.begin(), layer.rawXrayRanges.end(), rangesInDescendingSort);
}

void StackStudy::setYcollimatedRawRois(int layerIdx)
{
    // A negative index turns into a huge unsigned one, which at() rejects with std::out_of_range.
    Layer& layer = layers.at(static_cast<std::size_t>(layerIdx));
    // The height is that of the raw image, so the image must be in place before this call.
    const int height = layer.rawImage.h();
    Sptr<VerticalCropper> cropper;
    if (cropperFactory)
        cropper = cropperFactory->makeCropper(prog.value, isPatientSizeChild(), segMaskY.value);
    // A missing factory and a factory that returns no cropper end in the same fallback. Validity
    // is asked once, before the old regions are cleared.
    if (!cropper || !cropper->isCropValid(static_cast<std::size_t>(height))) {
        VLOG(LS_ERR, "Cannot define y-cropper for prog: %d. Not y cropping.", prog.value);
        cropper = Sptr<VerticalCropper>(new VerticalCropperNull());
    }
    // Rebuilt from scratch, one region per range in the same order, so region i belongs to range
    // i. A range 300..400 in an image of height 1000 goes to crop as x 300, y 0, width 100, height
    // 1000.
    layer.rawXrayRois.clear();
    for (const imgt::RangeT<int>& r : layer.rawXrayRanges)
        layer.rawXrayRois.push_back(cropper->crop(imgt::Rect(r.begin, 0, r.end - r.begin, height)));
}

namespace {

short loadPages(std::vector<StackStudy::Layer>& layers, const std::string& path, StudyImageType type)
{
    int pages = 0;
    if (imgt::io::loadPageCount(path, pages) != imgt::io::Ok)
        return VEXIL_FILE_READ_ERROR;
    if (pages < 1)
        return VEXIL_NO_IMAGE_DATA;
    // Surplus pages are ignored and surplus layers keep the image they had: a file of 3 pages read
    // into 5 layers leaves layers 3 and 4 alone and is no error.
    const std::size_t n = std::min(static_cast<std::size_t>(pages), layers.size());

    imgt::io::Tiff<unsigned short> tiff;
    imgt::io::Err e = tiff.open(path, "r", 0);
    for (std::size_t i = 0; e == imgt::io::Ok && i < n && !tiff.isPageLast(); ++i) {
        // Into a fresh image: a layer image may share its pixels with a copy of this study.
        imgt::ImageT2<unsigned short> page;
        e = tiff.loadImgAndPrepareForNext(page, imgt::PointT<int>(0, 0));
        // Assigned only after a good load, so the layer whose page fails keeps its earlier image.
        if (e == imgt::io::Ok)
            (type == Raw ? layers[i].rawImage : layers[i].prcImage) = page;
    }
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to load img stack, err: %d/%s.", static_cast<int>(e), imgt::io::toStr(e));
        return VEXIL_FILE_IMAGE_READ_ERROR;
    }
    return VEXIL_OK;
}

} // namespace

short StackStudy::readImages(const std::string& path, StudyImageType type)
{
    // A page the memory cannot take (or any other exception of the reader) is a page not read.
    try {
        return loadPages(layers, path, type);
    } catch (const std::exception& ex) {
        VLOG(LS_ERR, "Failed to load img stack: %s.", ex.what());
    } catch (...) {
        VLOG(LS_ERR, "Failed to load img stack: exception.");
    }
    return VEXIL_FILE_IMAGE_READ_ERROR;
}

short StackStudy::writeImages(const std::string& path, StudyImageType type) const
{
    imgt::io::Tiff<unsigned short> tiff;
    // Index of the last layer saved. It stays -1 until a page is written, which marks a stack
    // without images, and it names the layer if the final close fails.
    int last = -1;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const imgt::ImageT2<unsigned short>& img = type == Raw ? layers[i].rawImage : layers[i].prcImage;
        // A skipped layer leaves no gap in the file. If layer 1 of three is empty, the image of
        // layer 2 becomes the second page, and readImages would put it into layer 1.
        if (img.box().area() < 1) {
            VLOG(LS_WARN, "StackIdx[%d]: No image data, skipping frame.", static_cast<int>(i));
            continue;
        }
        // Opened with the first page: a file without pages would be no TIFF at all.
        imgt::io::Err e = tiff.isOpen() ? imgt::io::Ok : tiff.open(path, "w", static_cast<int>(layers.size()));
        if (e == imgt::io::Ok)
            e = tiff.saveImgAndPrepareForNext(img, imgt::Rect::null());
        if (e != imgt::io::Ok) {
            VLOG(LS_ERR, "Failed to save stack[%d], err: %d/%s.", static_cast<int>(i), static_cast<int>(e),
                 imgt::io::toStr(e));
            // The result of this close is not looked at: the failure already logged decides the
            // returned code.
            tiff.close();
            return VEXIL_FILE_WRITE_FAILURE;
        }
        last = static_cast<int>(i);
    }
    if (last < 0) {
        VLOG(LS_ERR, "No image data in the stack, no file written.");
        return VEXIL_NO_IMAGE_DATA;
    }
    // The file is put in place only when its last directory was written too.
    const imgt::io::Err e = tiff.close();
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save stack[%d], err: %d/%s.", last, static_cast<int>(e), imgt::io::toStr(e));
        return VEXIL_FILE_WRITE_FAILURE;
    }
    return VEXIL_OK;
}

// ---- FlatStudy ----

FlatStudy::~FlatStudy() = default;

void FlatStudy::writeTo(StudyIni& ini, const std::string& group) const
{
    BasicStudy::writeTo(ini, group);
    ini.set(group, "exposureCnt", static_cast<int>(exposures.size()));
    // No blank line is added here first, unlike in the stack: each exposure section opens and ends
    // itself, and without exposures the call adds the blank line to group.
    writeArrayOfHeaders(ini, group, "exposure", exposures);
}

void FlatStudy::readFrom(const StudyIni& ini, const std::string& group)
{
    BasicStudy::readFrom(ini, group);
    // frameCnt is not looked up, so layer sections in the same ini are passed over.
    readArrayOfHeaders(ini, group, "exposureCnt", "exposure", exposures);
}

} // namespace vexil::sensor
