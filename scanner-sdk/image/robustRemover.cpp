// The robust stripe remover: facet matching, a gradient edge map and the 37-point circular
// median with its residual.
#include "scanner-sdk/image/kitFilters.h"

#include "scanner-sdk/image/kitInternal.h"

#include "platform/ipp/ipp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Row i of the first 4q rows goes to row to(i) (q = H / 4).
template <class To> void regroupRows(float* pixels, int W, int H, To to)
{
    const int q = H / 4;
    if (!pixels || W <= 0 || q <= 0)
        return;
    const size_t rowBytes = sizeof(float) * size_t(W);
    const size_t n = size_t(4) * size_t(q) * size_t(W);
    float* copy = kit::Scratch<float>(6, n);
    std::memcpy(copy, pixels, n * sizeof(float));
    for (int i = 0; i < 4 * q; ++i)
        std::memcpy(pixels + size_t(to(i, q)) * size_t(W), copy + size_t(i) * size_t(W), rowBytes);
}

// A frame of the given width around a W x H array set to value.
void fillFrame(float* p, int W, int H, int width, float value)
{
    for (int y = 0; y < H; ++y) {
        float* row = p + size_t(y) * size_t(W);
        if (y < width || y >= H - width) {
            std::fill(row, row + W, value);
        } else {
            std::fill(row, row + std::min(width, W), value);
            std::fill(row + std::max(W - width, 0), row + W, value);
        }
    }
}

// The circle of the median: row offsets -3..3 with half-widths 1, 2, 3, 3, 3, 2, 1 (37 pixels).
// The same half-widths bound its columns.
constexpr int kCircleHalf[7] = {1, 2, 3, 3, 3, 2, 1};
constexpr int kRank = 18; // 18th smallest of 37, counting from 1

// Counts of the window's values at four resolutions: by value, value / 16, / 256 and / 4096.
// A count never exceeds 37, so bytes do.
class CircleHistogram {
public:
    CircleHistogram() : m_fine(65536, 0), m_mid(4096, 0), m_coarse(256, 0) { }

    void add(int32_t v)
    {
        ++m_fine[size_t(v)];
        ++m_mid[size_t(v >> 4)];
        ++m_coarse[size_t(v >> 8)];
        ++m_top[v >> 12];
    }
    void remove(int32_t v)
    {
        --m_fine[size_t(v)];
        --m_mid[size_t(v >> 4)];
        --m_coarse[size_t(v >> 8)];
        --m_top[v >> 12];
    }
    // The rank-th smallest value (1-based), descending level by level: 4 x 16 bins.
    int32_t select(int rank) const
    {
        int need = rank, bin = 0;
        bin = descend(m_top, need);
        bin = (bin << 4) + descend(m_coarse.data() + (bin << 4), need);
        bin = (bin << 4) + descend(m_mid.data() + (bin << 4), need);
        return (bin << 4) + descend(m_fine.data() + (bin << 4), need);
    }

private:
    // The first of 16 counts at which the running total reaches need (which the 16 hold);
    // need becomes the rank inside that bin.
    static int descend(const uint8_t* counts, int& need)
    {
#if defined(__SSE2__)
        // Running totals of the 16 bytes (at most 37 each) in four shifted adds.
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
        c = _mm_add_epi8(c, _mm_slli_si128(c, 1));
        c = _mm_add_epi8(c, _mm_slli_si128(c, 2));
        c = _mm_add_epi8(c, _mm_slli_si128(c, 4));
        c = _mm_add_epi8(c, _mm_slli_si128(c, 8));
        const int reached = _mm_movemask_epi8(_mm_cmpgt_epi8(c, _mm_set1_epi8(char(need - 1))));
        const int i = __builtin_ctz(unsigned(reached) | 0x8000u);
        if (i > 0) {
            alignas(16) uint8_t totals[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(totals), c);
            need -= totals[i - 1];
        }
        return i;
#else
        for (int i = 0; i < 15; ++i) {
            if (counts[i] >= need)
                return i;
            need -= counts[i];
        }
        return 15;
#endif
    }

    std::vector<uint8_t> m_fine, m_mid, m_coarse;
    uint8_t m_top[16] = {};
};

#if defined(__x86_64__)
const bool kAvx2 = __builtin_cpu_supports("avx2");

struct Exchange {
    uint8_t lo, hi;
};
// Batcher's odd-even merge sort of 37 values (padded to 64), cut down to the exchanges that the
// 18th smallest depends on: afterwards slot 17 holds it. Exchange {i, j} leaves the smaller value
// in slot i and the larger in slot j.
constexpr Exchange kRank18Of37[] = {
    {0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7}, {4, 6}, {5, 7}, {5, 6}, {0, 4}, {2, 6}, {2, 4}, {1, 5},
    {3, 7}, {3, 5}, {1, 2}, {3, 4}, {5, 6}, {8, 9}, {10, 11}, {8, 10}, {9, 11}, {9, 10}, {12, 13}, {14, 15},
    {12, 14}, {13, 15}, {13, 14}, {8, 12}, {10, 14}, {10, 12}, {9, 13}, {11, 15}, {11, 13}, {9, 10}, {11, 12},
    {13, 14}, {0, 8}, {4, 12}, {4, 8}, {2, 10}, {6, 14}, {6, 10}, {2, 4}, {6, 8}, {10, 12}, {1, 9}, {5, 13}, {5, 9},
    {3, 11}, {7, 15}, {7, 11}, {3, 5}, {7, 9}, {11, 13}, {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14},
    {16, 17}, {18, 19}, {16, 18}, {17, 19}, {17, 18}, {20, 21}, {22, 23}, {20, 22}, {21, 23}, {21, 22}, {16, 20},
    {18, 22}, {18, 20}, {17, 21}, {19, 23}, {19, 21}, {17, 18}, {19, 20}, {21, 22}, {24, 25}, {26, 27}, {24, 26},
    {25, 27}, {25, 26}, {28, 29}, {30, 31}, {28, 30}, {29, 31}, {29, 30}, {24, 28}, {26, 30}, {26, 28}, {25, 29},
    {27, 31}, {27, 29}, {25, 26}, {27, 28}, {29, 30}, {16, 24}, {20, 28}, {20, 24}, {18, 26}, {22, 30}, {22, 26},
    {18, 20}, {22, 24}, {26, 28}, {17, 25}, {21, 29}, {21, 25}, {19, 27}, {23, 31}, {23, 27}, {19, 21}, {23, 25},
    {27, 29}, {17, 18}, {19, 20}, {21, 22}, {23, 24}, {25, 26}, {27, 28}, {29, 30}, {0, 16}, {8, 24}, {8, 16},
    {4, 20}, {12, 28}, {12, 20}, {4, 8}, {12, 16}, {20, 24}, {2, 18}, {10, 26}, {10, 18}, {6, 22}, {14, 30},
    {14, 22}, {6, 10}, {14, 18}, {22, 26}, {2, 4}, {10, 12}, {14, 16}, {18, 20}, {22, 24}, {1, 17}, {9, 25}, {9, 17},
    {5, 21}, {13, 29}, {13, 21}, {5, 9}, {13, 17}, {21, 25}, {3, 19}, {11, 27}, {11, 19}, {7, 23}, {15, 31},
    {15, 23}, {7, 11}, {15, 19}, {23, 27}, {3, 5}, {7, 9}, {11, 13}, {15, 17}, {19, 21}, {23, 25}, {1, 2}, {3, 4},
    {9, 10}, {11, 12}, {13, 14}, {15, 16}, {17, 18}, {19, 20}, {21, 22}, {23, 24}, {32, 33}, {34, 35}, {32, 34},
    {33, 35}, {33, 34}, {32, 36}, {34, 36}, {33, 34}, {35, 36}, {34, 36}, {33, 34}, {35, 36}, {34, 36}, {33, 34},
    {35, 36}, {0, 32}, {16, 32}, {24, 32}, {4, 36}, {20, 36}, {12, 20}, {20, 24}, {2, 34}, {18, 34}, {10, 18},
    {14, 22}, {14, 18}, {18, 20}, {1, 33}, {17, 33}, {9, 17}, {13, 21}, {13, 17}, {3, 35}, {19, 35}, {11, 19},
    {15, 23}, {15, 19}, {15, 17}, {17, 18}
};

// Rows 3 .. lastRow, columns 3 .. W - 4 of out: the 18th smallest of the 37 values of the circle
// in the 16-bit copy v, 16 pixels a step; a row's last step overlaps the one before. Needs
// W - 6 >= 16.
__attribute__((target("avx2"))) void circleMedianAvx2(int32_t* out, const uint16_t* v, int W, int lastRow)
{
    const size_t w = size_t(W);
    const int right = W - 4;
    for (int y = 3; y <= lastRow; ++y) {
        for (int x0 = 3;; x0 += 16) {
            const int x = std::min(x0, right - 15);
            __m256i s[37];
            int k = 0;
            for (int dy = -3; dy <= 3; ++dy) {
                const uint16_t* r = v + size_t(y + dy) * w + size_t(x);
                for (int dx = -kCircleHalf[dy + 3]; dx <= kCircleHalf[dy + 3]; ++dx)
                    s[k++] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + dx));
            }
#pragma GCC unroll 256
            for (const Exchange& e : kRank18Of37) {
                const __m256i a = s[e.lo], b = s[e.hi];
                s[e.lo] = _mm256_min_epu16(a, b);
                s[e.hi] = _mm256_max_epu16(a, b);
            }
            int32_t* o = out + size_t(y) * w + size_t(x);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                                _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s[17])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s[17], 1)));
            if (x + 16 > right)
                break;
        }
    }
}
#endif

} // namespace

void TKitFilters::ImageFacetSplit(float* pixels, int width, int height)
{
    regroupRows(pixels, width, height, [](int i, int q) { return i / 4 + q * (i % 4); });
}

void TKitFilters::ImageFacetCombine(float* pixels, int width, int height)
{
    regroupRows(pixels, width, height, [](int i, int q) { return i / q + 4 * (i % q); });
}

float TKitFilters::GetMax(const float* p, int rowLength, int size)
{
    float m = 0;
    for (int k = -size; k <= size; ++k)
        m = std::max(m, p[k]);
    const ptrdiff_t step = rowLength;
    for (int k = 1; k <= size; ++k)
        m = std::max(m, std::max(p[-k * step], p[k * step]));
    return m;
}

void TKitFilters::RobustComplexMap(float* out, const float* in, int width, int height)
{
    const int W = width, H = height;
    if (!out || !in || W < 3 || H < 3)
        return;
    const int len = W - 2;
    const size_t w = size_t(W);
    // Normalised gradients, 0 where they are not computed (the maximum below starts at 0).
    float* grad = kit::Scratch<float>(2, w * size_t(H));
    std::fill_n(grad, w, 0.0f);
    std::fill_n(grad + w * size_t(H - 1), w, 0.0f);
    std::vector<float> orth(static_cast<size_t>(len)), diag(static_cast<size_t>(len)), t(static_cast<size_t>(len));
    for (int y = 1; y < H - 1; ++y) {
        const float* c = in + size_t(y) * w + 1;
        const float* up = c - w;
        const float* down = c + w;
        std::fill(orth.begin(), orth.end(), 0.0f);
        std::fill(diag.begin(), diag.end(), 0.0f);
        const float* direct[4] = {c - 1, c + 1, up, down};
        const float* corner[4] = {up - 1, up + 1, down - 1, down + 1};
        for (const float* nb : direct) {
            ippsSub_32f(c, nb, t.data(), len);
            ippsSqr_32f_I(t.data(), len);
            ippsAdd_32f_I(t.data(), orth.data(), len);
        }
        for (const float* nb : corner) {
            ippsSub_32f(c, nb, t.data(), len);
            ippsSqr_32f_I(t.data(), len);
            ippsAdd_32f_I(t.data(), diag.data(), len);
        }
        // Diagonal differences count half: (0.5 d)^2.
        ippsAddProductC_32f(diag.data(), 0.25f, orth.data(), len);
        ippsSqrt_32f(orth.data(), orth.data(), len);
        // Brighter pixels are noisier: the scale grows with the centre value.
        ippsSubC_32f(c, 3700.0f, t.data(), len);
        ippsMulC_32f_I(0.0001048951f, t.data(), len);
        ippsAddC_32f_I(1.0f, t.data(), len);
        float* g = grad + size_t(y) * w + 1;
        g[-1] = g[len] = 0;
        for (int x = 0; x < len; ++x)
            g[x] = orth[size_t(x)] / t[size_t(x)];
    }
    for (int y = 1; y < H - 1; ++y) {
        const float* g = grad + size_t(y) * w;
        const float* gu = g - w;
        const float* gd = g + w;
        float* o = out + size_t(y) * w;
        for (int x = 1; x < W - 1; ++x) {
            const float h = std::max(std::max(g[x - 1], g[x]), g[x + 1]);
            o[x] = std::max(std::max(0.0f, h), std::max(gu[x], gd[x]));
        }
    }
}

void TKitFilters::GaussianProcess5(float* out, const float* in, int width, int height)
{
    const int W = width, H = height;
    if (!out || !in || W < 5 || H < 5)
        return;
    const size_t w = size_t(W);
    std::vector<float> column(w);
    float* v = column.data();
    for (int y = 2; y < H - 2; ++y) {
        const float* r0 = in + size_t(y - 2) * w;
        const float* r1 = r0 + w;
        const float* r2 = r1 + w;
        const float* r3 = r2 + w;
        const float* r4 = r3 + w;
        for (size_t x = 0; x < w; ++x)
            v[x] = (r0[x] + r4[x]) + 4 * (r1[x] + r3[x]) + 6 * r2[x];
        float* o = out + size_t(y) * w;
        for (int x = 2; x < W - 2; ++x)
            o[x] = ((v[x - 2] + v[x + 2]) + 4 * (v[x - 1] + v[x + 1]) + 6 * v[x]) * (1.0f / 256);
    }
}

void TKitFilters::ImageShrink(float* pixels, int width, int height)
{
    const int W = width, H = height;
    if (!pixels || W < 3 || H < 3)
        return;
    const size_t w = size_t(W);
    // Horizontal 3-minima of the old rows y - 1, y and y + 1; a row is rewritten only after the
    // row below it has read its old values.
    std::vector<float> m0(w), m1(w), m2(w);
    const auto rowMin = [&](std::vector<float>& m, int y) {
        const float* r = pixels + size_t(y) * w;
        for (int x = 1; x < W - 1; ++x)
            m[size_t(x)] = std::min(std::min(r[x - 1], r[x]), r[x + 1]);
    };
    rowMin(m0, 0);
    rowMin(m1, 1);
    for (int y = 1; y < H - 1; ++y) {
        rowMin(m2, y + 1);
        float* r = pixels + size_t(y) * w;
        for (int x = 1; x < W - 1; ++x)
            r[x] = std::min(std::min(65535.0f, m0[size_t(x)]), std::min(m1[size_t(x)], m2[size_t(x)]));
        std::swap(m0, m1);
        std::swap(m1, m2);
    }
}

void TKitFilters::CmapProcess(float* pixels, int width, int height)
{
    const size_t n = kit::Count(width, height);
    if (!pixels)
        return;
    for (size_t i = 0; i < n; ++i) {
        const float v = pixels[i];
        pixels[i] = v > 1500 ? 0.0f : (1500 - v) / 1500;
    }
}

void TKitFilters::FacetMatch(float* pixels, int width, int height)
{
    const int W = width, H = height;
    if (!pixels || W <= 0 || H < 4)
        return;
    const int q = H / 4;
    const int d = int(W * 0.2), e = int(q * 0.2);
    int64_t divisor = int64_t(W - 2 * d) * (q - 2 * e);
    if (divisor == 0)
        divisor = 208314;
    double mean[4];
    for (int k = 0; k < 4; ++k) {
        double sum = 0;
        for (int y = e; y < q - e; ++y) {
            const float* r = pixels + (size_t(k) * size_t(q) + size_t(y)) * size_t(W);
            for (int x = d; x < W - d; ++x)
                sum += r[x];
        }
        mean[k] = sum / double(divisor);
    }
    const int start[4] = {0, q, H / 2, 3 * H / 4};
    for (int k = 1; k < 4; ++k) {
        const float ratio = mean[k] != 0 ? float(mean[0] / mean[k]) : 1.0f;
        float* p = pixels + size_t(start[k]) * size_t(W);
        for (size_t i = 0; i < size_t(q) * size_t(W); ++i)
            p[i] *= ratio;
    }
}

void TKitFilters::median7x7(int32_t* out, const int32_t* in, int width, int height)
{
    const int W = width, H = height;
    const size_t n = kit::Count(W, H);
    if (!out || !in || !n)
        return;
    for (size_t i = 0; i < n; ++i)
        out[i] = std::clamp(in[i], 0, 65535);
    // The snake needs a circle's room: columns 3 .. W-4, row pairs (r, r + 1), r odd from 3
    // while r < H - 5.
    if (W < 7 || H - 5 <= 3)
        return;
#if defined(__x86_64__)
    if (kAvx2 && W - 6 >= 16) {
        // The same pixels by a selection network over 16 columns at once, from a 16-bit copy of
        // the limited input.
        uint16_t* words = kit::Scratch<uint16_t>(4, n);
        for (size_t i = 0; i < n; ++i)
            words[i] = uint16_t(out[i]);
        int lastRow = 2;
        for (int r = 3; r < H - 5; r += 2)
            lastRow = r + 1;
        circleMedianAvx2(out, words, W, lastRow);
        return;
    }
#endif
    const int32_t* v = out; // the limited input, read before a pixel is written
    int32_t* result = kit::Scratch<int32_t>(4, n);
    const size_t w = size_t(W);
    const auto at = [&](int x, int y) { return v[size_t(y) * w + size_t(x)]; };
    CircleHistogram hist;
    // The 37 points around the first pixel; the walk then only exchanges the circle's edges.
    const auto incCircle = [&](int x, int y) {
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -kCircleHalf[dy + 3]; dx <= kCircleHalf[dy + 3]; ++dx)
                hist.add(at(x + dx, y + dy));
    };
    incCircle(3, 3);
    const auto moveX = [&](int x, int y, int step) { // the window at (x, y) to (x + step, y)
        for (int dy = -3; dy <= 3; ++dy) {
            const int half = kCircleHalf[dy + 3];
            hist.remove(at(x - step * half, y + dy));
            hist.add(at(x + step * (half + 1), y + dy));
        }
    };
    const auto moveDown = [&](int x, int y) {
        for (int dx = -3; dx <= 3; ++dx) {
            const int half = kCircleHalf[dx + 3];
            hist.remove(at(x + dx, y - half));
            hist.add(at(x + dx, y + half + 1));
        }
    };
    const int left = 3, right = W - 4;
    int lastRow = 2;
    for (int r = 3; r < H - 5; r += 2) {
        if (r > 3)
            moveDown(left, r - 1);
        for (int x = left;; ++x) {
            result[size_t(r) * w + size_t(x)] = hist.select(kRank);
            if (x == right)
                break;
            moveX(x, r, 1);
        }
        moveDown(right, r);
        for (int x = right;; --x) {
            result[size_t(r + 1) * w + size_t(x)] = hist.select(kRank);
            if (x == left)
                break;
            moveX(x, r + 1, -1);
        }
        lastRow = r + 1;
    }
    for (int y = 3; y <= lastRow; ++y)
        std::memcpy(out + size_t(y) * w + left, result + size_t(y) * w + left,
                    sizeof(int32_t) * size_t(right - left + 1));
}

void TKitFilters::NoiseExtract(float* residual, const float* smooth, int width, int height)
{
    if (!residual || !smooth || width <= 0 || height <= 0)
        return;
    std::vector<float> d(static_cast<size_t>(width)), t(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        float* r = residual + size_t(y) * size_t(width);
        const float* s = smooth + size_t(y) * size_t(width);
        ippsSub_32f(s, r, d.data(), width); // d = residual - smooth
        ippsSqr_32f(d.data(), t.data(), width);
        ippsMulC_32f_I(-1.0f / 12800, t.data(), width);
        ippsExp_32f_A24(t.data(), t.data(), width);
        ippsMul_32f(d.data(), t.data(), t.data(), width);
        ippsAdd_32f(s, t.data(), r, width);
    }
}

void TKitFilters::ApplyCmap(float* out, const float* image, const float* estimate, const float* edgeMap, int width,
                            int height)
{
    const size_t n = kit::Count(width, height);
    if (!out || !image || !estimate || !edgeMap)
        return;
    for (size_t i = 0; i < n; ++i)
        out[i] = image[i] - estimate[i] * edgeMap[i];
}

void TKitFilters::RobustHremover(float* pixels, int width, int height)
{
    const int W = width, H = height;
    const size_t n = kit::Count(W, H);
    if (!pixels || W < 5 || H < 8)
        return;
    ImageFacetSplit(pixels, W, H);

    // Edge map on the facet-split image. Values the map leaves open are fixed here: no
    // gradient on the gradient map's frame, an edge on the smoothed map's frame (so the
    // shrinking takes its minima from inside), and weight 0 on the final map's frame.
    float* G = kit::Scratch<float>(0, n);
    float* E = kit::Scratch<float>(1, n);
    fillFrame(G, W, H, 1, 0.0f);
    RobustComplexMap(G, pixels, W, H);
    fillFrame(E, W, H, 2, 65535.0f);
    GaussianProcess5(E, G, W, H);
    ImageShrink(E, W, H);
    ImageShrink(E, W, H);
    CmapProcess(E, W, H);
    fillFrame(E, W, H, 2, 0.0f);

    FacetMatch(pixels, W, H);
    ImageFacetCombine(pixels, W, H);
    ImageFacetCombine(E, W, H);

    // Residual against the circular median, its row mean, and the soft noise threshold.
    int32_t* whole = kit::Scratch<int32_t>(2, n);
    int32_t* median = kit::Scratch<int32_t>(3, n);
    for (size_t i = 0; i < n; ++i)
        whole[i] = FloatToInt(pixels[i]);
    median7x7(median, whole, W, H);
    float* R = G;
    for (size_t i = 0; i < n; ++i)
        R[i] = pixels[i] - float(median[i]);
    float* A = kit::Scratch<float>(4, n);
    HweightedAvg(A, R, nullptr, W, H, 60);
    NoiseExtract(R, A, W, H);

    // Only the limits of the corrected value reach the image.
    for (size_t i = 0; i < n; ++i) {
        const float c = pixels[i] - R[i] * E[i];
        if (c < 0)
            pixels[i] = 0;
        else if (c > 60000)
            pixels[i] = 60000;
    }
}
