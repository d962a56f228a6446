#include "imgt/filter/filter.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgt/simd.h"

namespace imgt::filter {

namespace {

// Whether the two images' pixel blocks have a byte in common.
template <typename S, typename T>
bool sharePixels(const ImageT2<S>& a, const ImageT2<T>& b)
{
    if (a.isDataNull() || b.isDataNull())
        return false;
    const T* begin = b.buffer().data();
    return a.isDataRangeCommon(begin, begin + b.dataCapasity());
}

int clampIndex(int i, int n)
{
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Limits to T's range and rounds half away from zero.
template <typename T>
T roundInto(double v)
{
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if constexpr (std::is_unsigned_v<T>) {
        const double c = v > lo ? (v < hi ? v : hi) : lo; // NaN ends at 0
        return static_cast<T>(c + 0.5);
    } else {
        const double c = v > lo ? (v < hi ? v : hi) : lo;
        return static_cast<T>(v >= 0 ? c + 0.5 : c - 0.5);
    }
}

// Rows of the source as doubles, padded by the kernel's half width with the view's border
// pixels; a small ring holds the kh rows one output row needs.
template <typename S>
class PaddedRows {
public:
    PaddedRows(const ImageT2<S>& src, int x0, int w, int hx, int kh)
        : m_src(src), m_first(x0 - hx), m_len(w + 2 * hx),
          m_store(static_cast<std::size_t>(m_len) * static_cast<std::size_t>(kh)),
          m_loaded(static_cast<std::size_t>(kh), -1)
    {
    }

    // Source row cy (inside the view).
    const double* row(int cy)
    {
        const std::size_t slot = static_cast<std::size_t>(cy) % m_loaded.size();
        double* out = m_store.data() + slot * static_cast<std::size_t>(m_len);
        if (m_loaded[slot] != cy) {
            const S* in = m_src.origin() + static_cast<std::size_t>(cy) * m_src.dataRowLength();
            const int vw = m_src.w();
            const int lo = std::clamp(-m_first, 0, m_len);     // entries left of column 0
            const int hi = std::clamp(vw - m_first, lo, m_len); // entries left of column vw
            for (int i = 0; i < lo; ++i)
                out[i] = static_cast<double>(in[0]);
            for (int i = lo; i < hi; ++i)
                out[i] = static_cast<double>(in[m_first + i]);
            for (int i = hi; i < m_len; ++i)
                out[i] = static_cast<double>(in[vw - 1]);
            m_loaded[slot] = cy;
        }
        return out;
    }

private:
    const ImageT2<S>& m_src;
    int m_first; // source column of entry 0
    int m_len;
    std::vector<double> m_store;
    std::vector<int> m_loaded;
};

// The kernel sums of r into out (r-sized, its own pixels).
template <typename S, typename T, typename K>
void convolveInto(const ImageT2<S>& src, const ImageT2<K>& kernel, const Rect& r, T add, ImageT2<T>& out)
{
    const int kw = kernel.w();
    const int kh = kernel.h();
    const int hx = kw / 2;
    const int hy = kh / 2;
    std::vector<double> k(static_cast<std::size_t>(kw) * static_cast<std::size_t>(kh));
    for (int ky = 0; ky < kh; ++ky)
        for (int kx = 0; kx < kw; ++kx)
            k[static_cast<std::size_t>(ky * kw + kx)] = static_cast<double>(kernel.at(kx, ky));

    const int w = r.w();
    PaddedRows<S> rows(src, r.x(), w, hx, kh);
    std::vector<double> acc(static_cast<std::size_t>(w));
    const double base = static_cast<double>(add);
    const std::size_t orl = out.dataRowLength();
    for (int y = 0; y < r.h(); ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        double* a = acc.data();
        for (int ky = 0; ky < kh; ++ky) {
            const double* s = rows.row(clampIndex(r.y() + y + ky - hy, src.h()));
            const double* kr = &k[static_cast<std::size_t>(ky * kw)];
            if (kw == 3) {
                const double k0 = kr[0];
                const double k1 = kr[1];
                const double k2 = kr[2];
                for (int x = 0; x < w; ++x)
                    a[x] += k0 * s[x] + k1 * s[x + 1] + k2 * s[x + 2];
            } else {
                for (int kx = 0; kx < kw; ++kx) {
                    const double kv = kr[kx];
                    const double* sx = s + kx;
                    for (int x = 0; x < w; ++x)
                        a[x] += kv * sx[x];
                }
            }
        }
        T* o = out.origin() + static_cast<std::size_t>(y) * orl;
        for (int x = 0; x < w; ++x)
            o[x] = roundInto<T>(base + a[x]);
    }
}

// One row of a step on a byte mask: the value before the step is in cur (one readable pixel at
// each end), the rows above and below in up and down; out may be none of them. A plain loop that
// the compiler vectorises, built for every width.
template <simd::Width W>
[[gnu::always_inline]] inline void morphRowOf(const unsigned char* __restrict up, const unsigned char* __restrict cur,
                                              const unsigned char* __restrict down, unsigned char* __restrict out,
                                              std::size_t n, unsigned char centre, unsigned char other,
                                              unsigned char result)
{
    for (std::size_t x = 0; x < n; ++x) {
        const unsigned char c = cur[x];
        const bool touch = (up[x] == other) | (down[x] == other) | (cur[x - 1] == other) | (cur[x + 1] == other);
        const bool hit = ((c == centre) & touch) | (c == 2);
        out[x] = hit ? result : c;
    }
}
IMGT_SIMD_WIDTHS(morphRow, morphRowOf)

// One erode or dilate step: pixels of value `centre` with a direct neighbour of value `other`,
// and pixels of 2, become `result`. Decided on the values before the step, kept in three row copies,
// so that dst may be src itself.
template <typename T>
void morphStep(const ImageT2<T>& src, ImageT2<T>& dst, T centre, T other, T result)
{
    const int w = src.w();
    const int h = src.h();
    if (w == 0 || h == 0)
        return;
    const std::size_t n = static_cast<std::size_t>(w);
    const std::size_t srl = src.dataRowLength();
    const std::size_t drl = dst.dataRowLength();
    // Each copy has one pixel of `centre` at each end: a pixel outside the view is never `other`.
    std::vector<T> store(3 * (n + 2), centre);
    T* prev = store.data() + 1;
    T* cur = prev + n + 2;
    T* next = cur + n + 2;
    const T* in = src.origin();
    T* out = dst.origin();
    const std::vector<T> none(n, centre);
    if (in != out) {
        // Rows read from the source as they are; the first and last pixel of a row, whose outer
        // neighbour lies outside the view, are decided apart.
        for (int y = 0; y < h; ++y) {
            const T* up = y > 0 ? in + static_cast<std::size_t>(y - 1) * srl : none.data();
            const T* row = in + static_cast<std::size_t>(y) * srl;
            const T* down = y + 1 < h ? in + static_cast<std::size_t>(y + 1) * srl : none.data();
            T* o = out + static_cast<std::size_t>(y) * drl;
            const auto edge = [&](std::size_t x) {
                const T c = row[x];
                const bool touch = up[x] == other || down[x] == other || (x > 0 && row[x - 1] == other) ||
                                   (x + 1 < n && row[x + 1] == other);
                o[x] = (c == centre && touch) || c == T(2) ? result : c;
            };
            edge(0);
            if (n > 2)
                morphRow(up + 1, row + 1, down + 1, o + 1, n - 2, centre, other, result);
            if (n > 1)
                edge(n - 1);
        }
        return;
    }
    std::memcpy(cur, in, n * sizeof(T));
    for (int y = 0; y < h; ++y) {
        std::memcpy(next, y + 1 < h ? in + static_cast<std::size_t>(y + 1) * srl : none.data(), n * sizeof(T));
        morphRow(y > 0 ? prev : none.data(), cur, next, out + static_cast<std::size_t>(y) * drl, n, centre, other,
                 result);
        std::swap(prev, cur);
        std::swap(cur, next);
    }
}

// dst becomes an image of src's size for the step to write (every pixel): src itself when dst is
// src's view, dst as it is when it has src's size and shares none of its pixels, else a new image.
template <typename S, typename T>
void prepareMorph(const ImageT2<S>& src, ImageT2<T>& dst)
{
    static_assert(std::is_same_v<S, T>, "a mask of one pixel type");
    const bool same = !src.isDataNull() && src.origin() == dst.origin() && src.w() == dst.w() &&
                      src.h() == dst.h() && src.dataRowLength() == dst.dataRowLength();
    if (same || (!dst.isDataNull() && dst.w() == src.w() && dst.h() == src.h() && !sharePixels(src, dst)))
        return;
    ImageT2<T> out;
    if (!src.isDataNull())
        out = ImageT2<T>(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()));
    out.attrib().pixelUm = src.attrib().pixelUm;
    out.attrib().pixelMax = src.attrib().pixelMax;
    dst = out;
}

} // namespace

template <typename S, typename T, typename K>
void convolve(const ImageT2<S>& src, const ImageT2<K>& kernel, ImageT2<T>& dst, const Rect& roi, T add)
{
    if (kernel.isEmpty())
        IMGT_RAISE("Kernel not defined");
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    if (kernel.w() % 2 == 0 || kernel.h() % 2 == 0)
        IMGT_RAISE("Invalid kernel size");
    const ImageT2<S> in(src); // keeps the pixels when dst is src
    if (sharePixels(in, dst)) {
        ImageT2<T> tmp(static_cast<unsigned long>(r.w()), static_cast<unsigned long>(r.h()));
        convolveInto(in, kernel, r, add, tmp);
        tmp.copyTo(dst, r.pos());
        return;
    }
    if (dst.w() != r.w() || dst.h() != r.h()) {
        ImageT2<T> out(static_cast<unsigned long>(r.w()), static_cast<unsigned long>(r.h()));
        out.attrib().pixelUm = dst.attrib().pixelUm;
        out.attrib().pixelMax = dst.attrib().pixelMax;
        dst = out;
    }
    convolveInto(in, kernel, r, add, dst);
}

template <typename T>
void gaussianBlur(ImageT2<T>& img, double sigma, int radius, const Rect& roi)
{
    ImageT2<double> kernel;
    math::calcGauss2DKernel(radius, sigma, &kernel);
    convolve(img, kernel, img, roi, T(0));
}

template <typename S, typename T>
void variance(const ImageT2<S>& src, ImageT2<T>& dst, int rx, int ry, const Rect& roi)
{
    static_assert(std::is_integral_v<S> && sizeof(S) <= 2, "small integer sources");
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    const int iw = r.w() - 2 * rx;
    const int ih = r.h() - 2 * ry;
    if (rx < 0 || ry < 0 || iw < 0 || ih < 0 || !src.box().contains(Rect(r.x() + rx, r.y() + ry, iw, ih)))
        IMGT_RAISE("roi not contained");
    if (sharePixels(src, dst))
        IMGT_RAISE("srcdata == tgtdata");
    dst.assign(r.w(), r.h(), InitValue<T>(T(0), true));
    if (iw == 0 || ih == 0)
        return;

    // Exact integer window sums: columns of the window's height slide down, the window slides
    // across them. The variance is (n S2 - S1^2) / n^2.
    const int ww = 2 * rx + 1;
    const long long n = static_cast<long long>(ww) * (2 * ry + 1);
    const double n2 = static_cast<double>(n) * static_cast<double>(n);
    const std::size_t cols = static_cast<std::size_t>(r.w());
    const std::size_t srl = src.dataRowLength();
    const S* first = src.origin() + static_cast<std::size_t>(r.y()) * srl + static_cast<std::size_t>(r.x());
    std::vector<std::int64_t> c1(cols, 0);
    std::vector<std::int64_t> c2(cols, 0);
    for (int j = 0; j < 2 * ry + 1; ++j) {
        const S* p = first + static_cast<std::size_t>(j) * srl;
        for (std::size_t x = 0; x < cols; ++x) {
            const std::int64_t v = p[x];
            c1[x] += v;
            c2[x] += v * v;
        }
    }
    const std::size_t drl = dst.dataRowLength();
    for (int y = 0; y < ih; ++y) {
        if (y > 0) {
            const S* gone = first + static_cast<std::size_t>(y - 1) * srl;
            const S* come = first + static_cast<std::size_t>(y + 2 * ry) * srl;
            for (std::size_t x = 0; x < cols; ++x) {
                const std::int64_t a = gone[x];
                const std::int64_t b = come[x];
                c1[x] += b - a;
                c2[x] += b * b - a * a;
            }
        }
        std::int64_t s1 = 0;
        std::int64_t s2 = 0;
        for (int x = 0; x < ww; ++x) {
            s1 += c1[static_cast<std::size_t>(x)];
            s2 += c2[static_cast<std::size_t>(x)];
        }
        T* out = dst.origin() + static_cast<std::size_t>(y + ry) * drl + static_cast<std::size_t>(rx);
        for (int x = 0;; ++x) {
            const __int128 num = static_cast<__int128>(n) * s2 - static_cast<__int128>(s1) * s1;
            const double v = static_cast<double>(num) / n2;
            out[x] = v >= static_cast<double>(FLT_MAX) ? FLT_MAX : static_cast<T>(v);
            if (x + 1 >= iw)
                break;
            s1 += c1[static_cast<std::size_t>(x + ww)] - c1[static_cast<std::size_t>(x)];
            s2 += c2[static_cast<std::size_t>(x + ww)] - c2[static_cast<std::size_t>(x)];
        }
    }
}

template <typename S, typename T>
void erode(const ImageT2<S>& src, ImageT2<T>& dst)
{
    const ImageT2<S> in(src); // keeps the pixels when dst is src
    prepareMorph(in, dst);
    morphStep<T>(in, dst, T(1), T(0), T(0));
}

template <typename S, typename T>
void dilate(const ImageT2<S>& src, ImageT2<T>& dst)
{
    const ImageT2<S> in(src);
    prepareMorph(in, dst);
    morphStep<T>(in, dst, T(0), T(1), T(1));
}

template void convolve(const ImageT2<unsigned short>&, const ImageT2<double>&, ImageT2<unsigned short>&,
                       const Rect&, unsigned short);
template void convolve(const ImageT2<short>&, const ImageT2<double>&, ImageT2<short>&, const Rect&, short);
template void gaussianBlur(ImageT2<unsigned short>&, double, int, const Rect&);
template void variance(const ImageT2<unsigned short>&, ImageT2<float>&, int, int, const Rect&);
template void erode(const ImageT2<unsigned char>&, ImageT2<unsigned char>&);
template void dilate(const ImageT2<unsigned char>&, ImageT2<unsigned char>&);

} // namespace imgt::filter
