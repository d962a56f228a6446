#pragma once
// Judgement of a pixel against its eight neighbours: each neighbour is lower, higher,
// similar or bad relative to the centre, and the counts and the clockwise order of the
// kinds say whether the centre is a peak, normal or undefined.
#include <cstddef>
#include <cstdint>

#include "imgt/arr.h"
#include "imgt/imageT2.h"
#include "imgt/staticVector.h"

namespace imgt::filter {

enum NeighborKind : std::int32_t {
    NK_NONE = 0,
    NK_LOWER = 1,
    NK_HIGHER = 2,
    NK_SIMILAR = 3,
    NK_BAD = 4,
};

// The 3 x 3 neighbourhood of one pixel in row-major order (4 is the centre).
template <typename T>
struct Kernel9 : Arr<T, 9> {
    // The pixel at view index offset and its neighbours at +-1 column and +-1 view
    // row. A neighbourhood reaching before the view's first or beyond its last pixel
    // throws std::out_of_range ("Data begin of offset: " / "Data end of offset: ").
    void copyFromImage(const ImageT2<T>& img, std::size_t offset);
    // The same from three rows, x the centre's column; no checks.
    void copyFromRows(const T* up, const T* mid, const T* down, std::ptrdiff_t x)
    {
        T* d = this->data;
        d[0] = up[x - 1], d[1] = up[x], d[2] = up[x + 1];
        d[3] = mid[x - 1], d[4] = mid[x], d[5] = mid[x + 1];
        d[6] = down[x - 1], d[7] = down[x], d[8] = down[x + 1];
    }
};

// Bad-map neighbourhood; nonzero entries are bad.
template <typename B>
struct BadKernel9 : Kernel9<B> {
    // out = the values of the good neighbours, kernel indexes 0..8 without the centre.
    template <typename V>
    void copyGoodNeighboursToArray(const Arr<V, 9>& values, StaticVector<V, 8>& out) const
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 9; ++i)
            if (i != 4 && this->data[i] == 0)
                out[n++] = values[i];
        out.resize(n);
    }
};

// Classifies the neighbours of a centre pixel, p0 top-left clockwise to p7 left.
template <typename T, typename B>
class NeighborCwList {
public:
    NeighborCwList() = default;
    NeighborCwList(const NeighborCwList&) = default;
    NeighborCwList& operator=(const NeighborCwList&) = default;
    virtual ~NeighborCwList() = default;

    // Fills kinds and counts through analyzeNeighbour, so a variant's rule applies.
    virtual void analyzeKernel(const Kernel9<T>& k, const BadKernel9<B>& bad, T threshold);
    // The kind of one neighbour, counted.
    virtual NeighborKind analyzeNeighbour(bool isBad, T centre, T neighbour, T threshold)
    {
        return count(ruleBoth(isBad, centre, neighbour, threshold));
    }

    // 0 undefined, 1 peak, 2 normal.
    int classifyCenter() const;
    // Median of the good neighbours; none raises "No nonbad neighbors!".
    T estimateFromGoodNeighbors(const Kernel9<T>& k, const BadKernel9<B>& bad) const;

    static std::size_t convertKernerIdxToCwIdx(std::size_t kernelIndex);

    // The three rules; integer arithmetic, the first matching kind wins.
    static NeighborKind ruleBoth(bool isBad, int c, int n, int t)
    {
        return isBad ? NK_BAD : c - t > n ? NK_LOWER : n > c + t ? NK_HIGHER : NK_SIMILAR;
    }
    static NeighborKind ruleLowOnly(bool isBad, int c, int n, int t)
    {
        return isBad ? NK_BAD : c - t > n ? NK_LOWER : NK_SIMILAR;
    }
    static NeighborKind ruleHighOnly(bool isBad, int c, int n, int t)
    {
        return isBad ? NK_BAD : n > c + t ? NK_HIGHER : NK_SIMILAR;
    }

    // analyzeKernel with a fixed rule, without virtual calls.
    template <NeighborKind (*Rule)(bool, int, int, int)>
    void analyzeKernelWith(const Kernel9<T>& k, const BadKernel9<B>& bad, T threshold)
    {
        // Clockwise position of each kernel index (the centre, 4, has none).
        static constexpr std::size_t cw[9] = {0, 1, 2, 7, 8, 3, 6, 5, 4};
        resetCounts();
        for (std::size_t i = 0; i < 9; ++i)
            if (i != 4)
                kinds[cw[i]] = count(Rule(bad[i] != 0, k[4], k[i], threshold));
    }

    NeighborKind kinds[8] = {NK_NONE, NK_NONE, NK_NONE, NK_NONE, NK_NONE, NK_NONE, NK_NONE, NK_NONE};
    int badCnt = 0;
    int lowerCnt = 0;
    int higherCnt = 0;
    int similarCnt = 0;

protected:
    void resetCounts() { badCnt = lowerCnt = higherCnt = similarCnt = 0; }
    NeighborKind count(NeighborKind k)
    {
        badCnt += k == NK_BAD;
        lowerCnt += k == NK_LOWER;
        higherCnt += k == NK_HIGHER;
        similarCnt += k == NK_SIMILAR;
        return k;
    }

private:
    // Length of the run of kind K that starts at p0 (circular) or at p1.
    int run(NeighborKind k) const;
};

// Only lower neighbours count (centres near the top of the range).
template <typename T, typename B>
class NeighborCwListLowPeaks : public NeighborCwList<T, B> {
public:
    NeighborKind analyzeNeighbour(bool isBad, T centre, T neighbour, T threshold) override
    {
        return this->count(this->ruleLowOnly(isBad, centre, neighbour, threshold));
    }
};

// Only higher neighbours count (centres near 0).
template <typename T, typename B>
class NeighborCwListHighPeaks : public NeighborCwList<T, B> {
public:
    NeighborKind analyzeNeighbour(bool isBad, T centre, T neighbour, T threshold) override
    {
        return this->count(this->ruleHighOnly(isBad, centre, neighbour, threshold));
    }
};

extern template struct Kernel9<unsigned short>;
extern template struct Kernel9<unsigned char>;
extern template class NeighborCwList<unsigned short, unsigned char>;

} // namespace imgt::filter
