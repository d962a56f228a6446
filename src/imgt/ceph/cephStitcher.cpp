// The two stitch calls, the seam blend and the composition of the final parts.
#include "imgt/ceph/cephStitcher.h"

#include <new>
#include <ostream>

#include "imgt/ceph/cephUtil.h"
#include "imgt/exception.h"

namespace imgt::ceph {

using detail::bottomOf;

namespace {

// Switches the dumps off for a scope.
class DumpingOff {
public:
    // The initialiser reads the old value before the body clears the flag. The destructor restores
    // it during unwinding too, so a composition that throws does not leave dumping switched off.
    explicit DumpingOff(bool& flag) : flag_(flag), saved_(flag) { flag_ = false; }
    ~DumpingOff() { flag_ = saved_; }
    DumpingOff(const DumpingOff&) = delete;
    DumpingOff& operator=(const DumpingOff&) = delete;

private:
    bool& flag_;
    bool saved_;
};

// The bytes a view spans, from its first pixel to one past its last.
template <typename T>
void viewBytes(const ImageT2<T>& img, const void*& begin, const void*& end)
{
    const T* first = img.origin();
    begin = first;
    // The last row counts only its w pixels, not the full row length. With w 4, h 3 and a row
    // length of 10 the end is 2 * 10 + 4 = 24 pixels past the first. The view needs at least one
    // row, since h - 1 would wrap at zero.
    end = first + (static_cast<std::size_t>(img.h()) - 1) * img.dataRowLength() + static_cast<std::size_t>(img.w());
}

void resetStream(std::stringstream& s)
{
    s.str(std::string());
    // str() replaces only the text; error flags left by a failed write would block later output
    // until clear() resets them.
    s.clear();
}

// Computed in int, so 65535 + 2 * 65535 does not wrap and the result still fits 16 bits. The
// division truncates: blend(100, 200) is 500 / 3 = 166.
unsigned short blend(int a, int b2) { return static_cast<unsigned short>((a + 2 * b2) / 3); }

// Runs a stitch call: its own result, or for what it throws first (toolkit exception),
// first - 1 (memory), first - 2 (other standard exception) or first - 3 (anything
// else), with the exception's text in the messages.
template <typename F>
int caught(std::ostream& messages, int first, F&& f)
{
    // bad_alloc has to be caught ahead of std::exception, its base, or running out of memory would
    // be reported as first - 2.
    try {
        return f();
    } catch (const Exception& e) {
        messages << e.what() << std::endl;
        return first;
    } catch (const std::bad_alloc& e) {
        messages << e.what() << std::endl;
        return first - 1;
    } catch (const std::exception& e) {
        messages << e.what() << std::endl;
        return first - 2;
    } catch (...) {
        messages << "Unexpected exception catched.\n";
        return first - 3;
    }
}

} // namespace

int CephStitcher::stitch(const ImageT2<unsigned short>& src, const StitchConf& conf, ImageT2<unsigned short>& dst)
{
    resetStream(messages);
    // Starting at -11 gives -11 to -14 for exceptions, clear of the -1 to -5 that stitchSteps
    // returns itself.
    return caught(messages, -11, [&] { return stitchSteps(src, conf, dst); });
}

int CephStitcher::stitchSteps(const ImageT2<unsigned short>& src, const StitchConf& conf,
                              ImageT2<unsigned short>& dst)
{
    if (src.box().area() < 1)
        return -1;
    if (!(src.attrib().pixelUm / 1000 > 0))
        return -2;
    if (!dst.isEmpty() && !dst.isDataNull()) {
        const void* b = nullptr;
        const void* e = nullptr;
        viewBytes(dst, b, e);
        if (src.isDataRangeCommon(b, e))
            return -3;
    }

    savedebug(src, FolderDump, "orig");
    CephImgDesc desc;
    desc.init(src, conf);
    if (desc.overlapUp.area() < 1 || desc.overlapDn.area() < 1) {
        messages << "No overlap to do correlation.";
        return -4;
    }

    PrcData data(messages);
    origimagesInit(src, desc, data.orig);
    // The lower band goes in as tgt and the upper as src. Both are plain Rects, so swapping them
    // would still compile.
    data.guides.init(desc.pixelMm, Rect(data.orig.lower.x, data.orig.lower.y, data.orig.lower.w(), data.orig.lower.h()),
                     Rect(data.orig.upper.x, data.orig.upper.y, data.orig.upper.w(), data.orig.upper.h()));
    // corrmapsClassify raises on two maps or fewer; stopping here gives the caller -5 and a
    // readable notice instead.
    if (data.guides.size() <= 2) {
        messages << "Not enough sample positions found (" << data.guides.size() << "), prc will give up.";
        return -5;
    }

    data.guides.evaluateQuality(data.orig, data.prc);
    srcimagesProcess(data.orig, data.src);
    corrmapsCalc(data.guides, data.src, data.corrmaps);
    corrmapsClassify(data.corrmaps, data.guides, data.classes);
    data.deltas.process(data.guides, data.classes, desc, data.guides.step);

    // Second pass with narrower templates where the column shift varies.
    data.guides.updateForReprocess(data.deltas);
    // Only guides marked active get a new map; the classes are then rebuilt from old and new maps
    // together.
    corrmapsCalc(data.guides, data.src, data.corrmaps);
    corrmapsClassify(data.corrmaps, data.guides, data.classes);
    data.deltas.process(data.guides, data.classes, desc, data.guides.step);

    // Neighbouring shifts are compared while runs of equal shifts are still complete; removeRepeat
    // then thins those runs to their ends.
    data.deltas.validate();
    data.deltas.removeRepeat();
    data.deltas.restrictDeltas(conf.maxStretchUm);

    Warper warper(messages, conf.warpConfig);
    ImageT2<unsigned short> warped;
    warper.process(src, desc, data.guides, data.deltas, warped);
    savedebug(warped, FolderDump, "warped_beforebb");
    if (!conf.noBrightnessBalance) {
        // Runs before the blend, which mixes pixels of the kept half into the seam rows and would
        // distort the brightness comparison.
        data.bb.process(src, warped, desc, data.deltas, conf.warpConfig);
        savedebug(warped, FolderDump, "warped_afterbb");
    }
    if (conf.markMappings)
        for (const auto& m : warper.marks)
            warped.at(static_cast<unsigned long>(m.position.x), static_cast<unsigned long>(m.position.y)) = m.value;

    applyBlend(src, warped, desc, conf.warpConfig);
    applyOffset(src, warped, desc, conf.warpConfig, dst);
    // The return values are ignored, so whatever the dumps report, the stitch returns 0 once dst
    // is written.
    dumpImageStrip(data);
    dumpText(data);
    return 0;
}

int CephStitcher::stitchNoWarp(const ImageT2<unsigned short>& src, const StitchConf& conf,
                               ImageT2<unsigned short>& dst)
{
    resetStream(messages);
    return caught(messages, -1, [&] {
        CephImgDesc desc;
        desc.init(src, conf);
        const DeltaVector deltas;
        CephBB bb;
        ImageT2<unsigned short> copy = src.cloneView();
        // The source is both the kept and the warped half, with no row shift.
        if (!conf.noBrightnessBalance)
            bb.process(copy, copy, desc, deltas, conf.warpConfig);
        // Keeps applyOffset from writing its dumps and from building the extra unwarped
        // composition.
        const DumpingOff off(dumping);
        applyOffset(copy, copy, desc, conf.warpConfig, dst);
        return 0;
    });
}

void CephStitcher::applyBlend(const ImageT2<unsigned short>& orig, ImageT2<unsigned short>& warped,
                              const CephImgDesc& desc, WarpConfig cfg)
{
    const bool up = cfg != WarpDn;
    const Rect& R = up ? (desc.showAll ? desc.overlapUp : desc.finalUp)
                       : (desc.showAll ? desc.overlapDn : desc.finalDn);
    // The seam is the last row of the upper half or the first row of the lower one; inner is the
    // next row into the warped half.
    const int c = up ? bottomOf(R) : R.y();
    const int inner = up ? c - 1 : c + 1;
    // Leads from a pixel of the warped half to its counterpart in the kept half; the signs reverse
    // when the lower half is the warped one. With overlapRows 40, seam row 99 of the upper half
    // pairs with row 139 of the lower.
    const int dx = up ? desc.columnOffset : -desc.columnOffset;
    const int dy = up ? desc.overlapRows : -desc.overlapRows;
    auto o = [&orig](int x, int y) -> int {
        return orig.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
    };
    auto w = [&warped](int x, int y) -> unsigned short& {
        return warped.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
    };
    // The seam row takes two thirds of the kept half, the row beside it one third.
    for (int i = R.x(); i < R.x() + R.w(); ++i) {
        // With 900 in the warped half and 1200 in the kept one, the inner row becomes (1200 +
        // 1800) / 3 = 1000 and the seam row (900 + 2400) / 3 = 1100, so the level climbs in even
        // steps.
        w(i, c) = blend(w(i, c), o(i + dx, c + dy));
        w(i, inner) = blend(o(i + dx, inner + dy), w(i, inner));
    }
}

void CephStitcher::applyOffset(const ImageT2<unsigned short>& orig, const ImageT2<unsigned short>& warped,
                               const CephImgDesc& desc, WarpConfig cfg, ImageT2<unsigned short>& dst)
{
    const PointT<int> upPos(desc.showAll ? desc.columnOffset : 0, 0);
    const PointT<int> dnPos(0, desc.finalUp.h());
    // Checked before the casts below, which would turn a negative size into a huge unsigned one.
    if (desc.finalWidth < 0 || desc.finalHeight < 0)
        IMGT_RAISE("Invalid final size: %d x %d.", desc.finalWidth, desc.finalHeight);
    auto compose = [&](const ImageT2<unsigned short>& upper, const ImageT2<unsigned short>& lower) {
        // Starts at zero, so areas that neither half covers stay zero, such as the margin beside
        // an upper half shifted by showAll.
        ImageT2<unsigned short> out(static_cast<unsigned long>(desc.finalWidth),
                                    static_cast<unsigned long>(desc.finalHeight), InitValue<unsigned short>(0, true));
        orig.copyAttributesTo(out);
        upper.copyTo(out, upPos, desc.finalUp);
        lower.copyTo(out, dnPos, desc.finalDn);
        return out;
    };
    const bool up = cfg != WarpDn;
    // The result is built complete before the assignment, so an exception in compose leaves dst as
    // it was.
    dst = compose(up ? warped : orig, up ? orig : warped);

    savedebug(dst, FolderDump, "warped_final");
    savedebug(dst, FolderSeq, "2");
    if (dumping) {
        const ImageT2<unsigned short> plain = compose(orig, orig);
        savedebug(plain, FolderDump, "shiftedOnly-yshift=0");
        savedebug(plain, FolderSeq, "1");
    }
}

} // namespace imgt::ceph
