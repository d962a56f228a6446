#pragma once
// Column ranges of a line-sensor exposure (inclusive, rightmost first as produced here) and the
// clean-up of per-column x-ray bits into ranges of minimum lengths.
#include <string>
#include <utility>
#include <vector>

#include "imgt/vectorWrapper.h"

namespace vexil::sensor::z4 {

struct ExposureRange {
    int begin = 0;
    int end = 0;    // inclusive
    int letter = 0; // marker letter code, 0 for none

    ExposureRange() = default;
    ExposureRange(int b, int e, int l = 0) : begin(b), end(e), letter(l) {}
    int length() const { return end - begin + 1; }
    // "(begin-end)"
    std::string toStr() const;
};

bool rangeSortSmallFirst(const ExposureRange& a, const ExposureRange& b);
bool rangeSortLargeFirst(const ExposureRange& a, const ExposureRange& b);

// (begin, end) pairs of inclusive column ranges.
class VectorIntPair : public imgt::VectorWrapper<std::pair<int, int>> {
public:
    using imgt::VectorWrapper<std::pair<int, int>>::VectorWrapper;
    // "(b,e),(b,e)"
    std::string toStr() const;
};

class ExposureRangeVector : public imgt::VectorWrapper<ExposureRange> {
public:
    using imgt::VectorWrapper<ExposureRange>::VectorWrapper;
    ExposureRangeVector() = default;

    void sortAscending();
    void sortDescending();
    void clearLetters();
    // Range i takes codes[i]; a non-zero code without a range is logged and skipped. Returns the
    // number of codes.
    int assignLetters(const std::vector<int>& codes);
    // Shortest length (0 when empty); longest length, largest begin and end (each at least 0).
    int minRangeLen() const;
    int maxRangeLen() const;
    int maxBegin() const;
    int maxEnd() const;
    void copyto(VectorIntPair& out) const;
    // One range per pair, letter 0.
    ExposureRangeVector& operator=(const VectorIntPair& pairs);
    bool operator==(const ExposureRangeVector& o) const;
    bool operator!=(const ExposureRangeVector& o) const { return !(*this == o); }
    // "[0](30-40, 0), [1](10-20, 4)"
    std::string toStr() const;
};

// Per-column x-ray bits (1 on, 0 off). Positions p stand for the element just left of p, so that
// scans run from the last column towards the first; position 0 is the start.
namespace xraybit {

// The element left of p is 1 and at least trunc(0.8 w) of the w elements ending there are 1.
bool isValidRisingEdge(const std::vector<int>& bits, int p, int w);
// The element left of p is 0 and none of the l1 positions from p leftwards is a valid rising edge.
bool isValidFallingEdge(const std::vector<int>& bits, int p, int l1, int w);
bool invertRangesSort(const std::pair<int, int>& a, const std::pair<int, int>& b);
// The gaps of src within [lo, hi], narrowed to the columns strictly between ranges with shrink.
// The number of gaps; 0 for an empty src (dst untouched); -1 for overlapping ranges (dst empty).
int invertRanges(const VectorIntPair& src, int lo, int hi, VectorIntPair& dst, bool shrink);
// Maximal runs of value among the elements from the last down to index skip, as ranges of
// (index - offset), rightmost first. The number of ranges.
template <typename T>
int resolveValueRanges(const std::vector<T>& values, T value, ExposureRangeVector& dst, int skip, int offset);
// Rebuilds ranges (in place, rightmost first) so that on-runs and gaps have minimum lengths: a
// three-element median, then an edge-walking repair when a run is still too short. Letters follow
// the ranges they came from.
void filterExposuredRanges(ExposureRangeVector& ranges, int minOn, int minOff);
// dst = filtered, each range with the letter of the unfiltered range with the same begin and end,
// else of one with the same end.
void resolveMatchingLetters(const ExposureRangeVector& unfiltered, const ExposureRangeVector& filtered,
                            ExposureRangeVector& dst);

extern template int resolveValueRanges<int>(const std::vector<int>&, int, ExposureRangeVector&, int, int);

} // namespace xraybit

} // namespace vexil::sensor::z4
