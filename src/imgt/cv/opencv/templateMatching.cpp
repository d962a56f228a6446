/*
 * Scores a template region at each position of a range by letting OpenCV write straight into the
 * result image through matrix headers. matchTemplate needs the whole range to lie inside the
 * image. matchTemplateTopShort serves a range that starts above row 0 by calling it with the
 * template's top rows cut off; in chunk mode it sizes the result once and each call fills one band
 * of rows.
 */
#include "imgt/cv/opencv/templateMatching.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

namespace {

int methodCode(MatchMethod m)
{
    const int v = static_cast<int>(m);
    return v >= 0 && v <= 5 ? v : -1;
}

} // namespace

void matchTemplate(const ImageT2<float>& img, const ImageT2<float>& templ, ImageT2<float>& result,
                   const Rect& region, const PointDelta& range, MatchMethod method, const PointT<int>* pos)
{
    const Rect delta = range.deltaBox();
    const Rect moving = range.movingBox(region);
    if (!img.box().contains(moving))
        IMGT_RAISE("Img does not contain template in all requested positions");
    // The output header needs the size OpenCV computes, moving minus region plus one each way;
    // with another size OpenCV would allocate its own matrix and the scores would miss the result.
    Rect out(0, 0, delta.w(), delta.h());
    if (pos) {
        out = Rect(pos->x, pos->y, delta.w(), delta.h());
        if (!result.box().contains(out))
            IMGT_RAISE("Required result does not fit to target image.");
        // Scores written into the pixels they are computed from would corrupt both.
        if (img.isOverlapped(result) || templ.isOverlapped(result))
            IMGT_RAISE("srcdata == tgtdata");
    } else {
        // Re-assigning an input would drop the pixels about to be read.
        if (&result == &img || &result == &templ)
            IMGT_RAISE("srcdata == tgtdata");
        detail::reassign(result, delta.w(), delta.h());
    }
    ::cv::Mat r = regionHeader(viewHeader(result, CV_32FC1), out);
    const ::cv::Mat i = regionHeader(viewHeader(img, CV_32FC1), moving);
    const ::cv::Mat t = regionHeader(viewHeader(templ, CV_32FC1), region);
    ::cv::matchTemplate(i, t, r, methodCode(method));
}

int matchTemplateTopShort(const ImageT2<float>& img, const ImageT2<float>& templ, ImageT2<float>& result,
                          const Rect& region, const PointDelta& range, MatchMethod method, int chunkHeight)
{
    if (img.isEmpty() || templ.isEmpty())
        IMGT_RAISE("Empty img or invalid tmpl moving center pos.");
    // Template rows above the image at the highest position: y = 2 and dYmin = -5 give top = -3
    // and c = 3. The 64-bit sum can't overflow.
    const long long top = static_cast<long long>(range.y) + range.dYmin;
    const int c = top < 0 ? static_cast<int>(std::min<long long>(-top, templ.h())) : 0;
    if (c >= templ.h())
        IMGT_RAISE("Template required to be slided out from image.");
    if (&result == &img || &result == &templ)
        IMGT_RAISE("srcdata == tgtdata");
    const Rect delta = range.deltaBox();
    detail::reassign(result, delta.w(), delta.h());

    if (chunkHeight > 0) {
        PointDelta whole = range;
        // Positions from image row 0 down use the full template; their scores start at result row
        // c.
        whole.dYmin += c;
        const PointT<int> wholePos(0, c);
        matchTemplate(img, templ, result, region, whole, method, &wholePos);
        int row = 0;
        // Fills result rows 0 to c - 1. With c = 3 and chunkHeight = 2, rows 0 and 1 use the
        // template without its top 3 rows, then row 2 uses it without its top row.
        for (int o = c; o > 0; o -= chunkHeight, row += chunkHeight) {
            const int k = std::min(chunkHeight, o);
            const Rect cut(region.x(), region.y() + o, region.w(), region.h() - o);
            PointDelta chunk = range;
            chunk.y = 0;
            chunk.dYmin = 0;
            chunk.dYmax = k - 1;
            const PointT<int> chunkPos(0, row);
            matchTemplate(img, templ, result, cut, chunk, method, &chunkPos);
        }
    } else {
        // Cutting c rows and moving y down by c leaves the kept rows where the full template would
        // put them.
        const Rect cut(region.x(), region.y() + c, region.w(), region.h() - c);
        PointDelta shifted = range;
        shifted.y += c;
        matchTemplate(img, templ, result, cut, shifted, method);
    }
    return c;
}

} // namespace imgt::cv
