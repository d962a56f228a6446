/*
 * Turns exposed column ranges into cleaned ones by way of a per-column bit array and keeps their
 * letter codes attached. The main path is filterExposuredRanges: it paints the ranges into padded
 * bits, smooths them, lets repair walk the edges if a run or gap is too short, reads the runs back
 * with resolveValueRanges and recovers letters with resolveMatchingLetters. Scans go from the last
 * column to the first, so the ranges found come out rightmost first and entry j + 1 is the left
 * neighbour of entry j. Ranges include both end columns.
 */
#include "sensor/z4/exposureRange.h"

#include <algorithm>
#include <sstream>

#include "core/LogFile.h"
#include "imgt/statistics.h"

namespace vexil::sensor::z4 {

std::string ExposureRange::toStr() const
{
    return "(" + std::to_string(begin) + "-" + std::to_string(end) + ")";
}

// Compares begin alone, so ranges with equal begins end up in unspecified order under std::sort.
bool rangeSortSmallFirst(const ExposureRange& a, const ExposureRange& b)
{
    return a.begin < b.begin;
}

bool rangeSortLargeFirst(const ExposureRange& a, const ExposureRange& b)
{
    return b.begin < a.begin;
}

std::string VectorIntPair::toStr() const
{
    std::ostringstream os;
    for (std::size_t i = 0; i < size(); ++i)
        os << (i ? "," : "") << "(" << (*this)[i].first << "," << (*this)[i].second << ")";
    return os.str();
}

void ExposureRangeVector::sortAscending()
{
    std::sort(begin(), end(), rangeSortSmallFirst);
}

void ExposureRangeVector::sortDescending()
{
    std::sort(begin(), end(), rangeSortLargeFirst);
}

void ExposureRangeVector::clearLetters()
{
    for (ExposureRange& r : *this)
        r.letter = 0;
}

// Ranges past the end of codes keep their letter: with three ranges and codes {4, 0}, range 0 gets
// 4, range 1 is reset to 0 and range 2 stays as it was.
int ExposureRangeVector::assignLetters(const std::vector<int>& codes)
{
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i < size())
            (*this)[i].letter = codes[i];
        else if (codes[i] != 0)
            VLOG(LS_ERR, "No exposure range[%d] for letter code: %d. ranges: %li.", static_cast<int>(i), codes[i],
                 static_cast<long>(size()));
    }
    return static_cast<int>(codes.size());
}

int ExposureRangeVector::minRangeLen() const
{
    if (empty())
        return 0;
    // Seeded from a real range, because a start value of 0 would win against any positive length.
    int m = front().length();
    for (const ExposureRange& r : *this)
        m = std::min(m, r.length());
    return m;
}

int ExposureRangeVector::maxRangeLen() const
{
    int m = 0;
    for (const ExposureRange& r : *this)
        m = std::max(m, r.length());
    return m;
}

int ExposureRangeVector::maxBegin() const
{
    int m = 0;
    for (const ExposureRange& r : *this)
        m = std::max(m, r.begin);
    return m;
}

int ExposureRangeVector::maxEnd() const
{
    // The floor of 0 gives filterExposuredRanges at least one column to work on, even if the ends
    // are all negative.
    int m = 0;
    for (const ExposureRange& r : *this)
        m = std::max(m, r.end);
    return m;
}

// Keeps the order and drops the letters, so index j means the same range in both containers.
void ExposureRangeVector::copyto(VectorIntPair& out) const
{
    out.resize(size());
    for (std::size_t i = 0; i < size(); ++i)
        out[i] = {(*this)[i].begin, (*this)[i].end};
}

ExposureRangeVector& ExposureRangeVector::operator=(const VectorIntPair& pairs)
{
    clear();
    reserve(pairs.size());
    for (const auto& p : pairs)
        emplace_back(p.first, p.second, 0);
    return *this;
}

// Order and letters count: the same ranges sorted differently compare unequal.
bool ExposureRangeVector::operator==(const ExposureRangeVector& o) const
{
    if (size() != o.size())
        return false;
    for (std::size_t i = 0; i < size(); ++i) {
        const ExposureRange& a = (*this)[i];
        const ExposureRange& b = o[i];
        if (a.begin != b.begin || a.end != b.end || a.letter != b.letter)
            return false;
    }
    return true;
}

std::string ExposureRangeVector::toStr() const
{
    std::ostringstream os;
    for (std::size_t i = 0; i < size(); ++i) {
        const ExposureRange& r = (*this)[i];
        os << (i ? ", " : "") << "[" << i << "](" << r.begin << "-" << r.end << ", " << r.letter << ")";
    }
    return os.str();
}

namespace xraybit {

namespace {

// Truncates, so w = 4 asks for 3 ones and w = 1 for none; the edge tests check the element left of
// the position separately.
int riseThreshold(int w)
{
    return static_cast<int>(0.8 * w);
}

// The edge tests of the repair in constant time. The repair only ever reads elements left of its
// position and writes the one it leaves behind, so tables of the bits it starts from stay exact.
class EdgeTables {
public:
    EdgeTables(const std::vector<int>& bits, int w) : m_bits(bits)
    {
        const int n = static_cast<int>(bits.size());
        // m_ones[i] counts the ones among the first i elements, so the ones in [from, p) are
        // m_ones[p] - m_ones[from].
        m_ones.assign(static_cast<std::size_t>(n) + 1, 0);
        for (int i = 0; i < n; ++i)
            m_ones[static_cast<std::size_t>(i) + 1] = m_ones[static_cast<std::size_t>(i)] + (bits[i] == 1);
        m_rising.assign(static_cast<std::size_t>(n) + 2, 0);
        const int thr = riseThreshold(w);
        for (int p = 0; p <= n; ++p) {
            bool r = false;
            if (p > 0 && bits[static_cast<std::size_t>(p) - 1] == 1) {
                // Near the start the window is cut at element 0 but the threshold is not lowered:
                // with w = 10, position p = 5 sees at most five ones and misses the 8 needed.
                const int from = w > 0 ? std::max(0, p - w) : p;
                r = m_ones[static_cast<std::size_t>(p)] - m_ones[static_cast<std::size_t>(from)] >= thr;
            }
            m_rising[static_cast<std::size_t>(p) + 1] = m_rising[static_cast<std::size_t>(p)] + r;
        }
    }

    // Position p adds at most one to the running count, so a difference between its two entries
    // means p itself is valid. p must lie in 0 .. bits.size().
    bool rising(int p) const
    {
        return m_rising[static_cast<std::size_t>(p) + 1] != m_rising[static_cast<std::size_t>(p)];
    }
    bool falling(int p, int l1) const
    {
        if (p <= 0 || m_bits[static_cast<std::size_t>(p) - 1] != 0)
            return false;
        if (l1 <= 0)
            return true;
        // Covers l1 positions unless the start cuts them short: p = 20 and l1 = 5 checks 16 to 20.
        // Equal counts mean that none of them is a valid rising edge.
        const int from = std::max(0, p - l1 + 1);
        return m_rising[static_cast<std::size_t>(p) + 1] == m_rising[static_cast<std::size_t>(from)];
    }

private:
    std::vector<int> m_bits;
    std::vector<int> m_ones;
    std::vector<int> m_rising; // m_rising[p] = valid rising edges among positions 0 .. p - 1
};

// Walks from the end to the start: drops ones that do not end a solid run, then keeps at least
// minOff ones and at least minOn zeros behind every accepted edge.
void repair(std::vector<int>& bits, int minOn, int minOff)
{
    const EdgeTables t(bits, minOff);
    int p = static_cast<int>(bits.size());
    while (p > 0) {
        while (p > 0 && !t.rising(p))
            bits[static_cast<std::size_t>(--p)] = 0;
        // k counts the ones written in this run. Once the minimum is reached, the run still goes
        // on until it meets a zero with no valid rising edge close to its left, so short holes are
        // filled.
        for (int k = 0; p > 0; ++k) {
            if (k >= minOff && bits[static_cast<std::size_t>(p) - 1] != 1 && t.falling(p, minOn))
                break;
            bits[static_cast<std::size_t>(--p)] = 1;
        }
        // The mirror step for zeros. It stops at a valid rising edge or at the start, so on the
        // next round the clearing loop above has nothing to do.
        for (int k = 0; p > 0; ++k) {
            if (k >= minOn && bits[static_cast<std::size_t>(p) - 1] != 0 && t.rising(p))
                break;
            bits[static_cast<std::size_t>(--p)] = 0;
        }
    }
}

} // namespace

// The same test as EdgeTables::rising, counted directly. Bits {1, 0, 1, 1, 1} with w = 5 need 4
// ones: p = 5 sees four and passes, p = 4 sees three and fails.
bool isValidRisingEdge(const std::vector<int>& bits, int p, int w)
{
    if (p <= 0 || p > static_cast<int>(bits.size()) || bits[static_cast<std::size_t>(p) - 1] != 1)
        return false;
    int ones = 0;
    for (int i = p - 1; i >= 0 && i >= p - w; --i)
        ones += bits[static_cast<std::size_t>(i)] == 1;
    return ones >= riseThreshold(w);
}

bool isValidFallingEdge(const std::vector<int>& bits, int p, int l1, int w)
{
    if (p <= 0 || p > static_cast<int>(bits.size()) || bits[static_cast<std::size_t>(p) - 1] != 0)
        return false;
    // With l1 of 0 or less the loop does not run, and the zero left of p is enough.
    for (int q = p; q > p - l1 && q >= 0; --q)
        if (isValidRisingEdge(bits, q, w))
            return false;
    return true;
}

bool invertRangesSort(const std::pair<int, int>& a, const std::pair<int, int>& b)
{
    return a.first < b.first;
}

// For src (10,20),(30,40) in 0 .. 49 the gaps are (0,10),(20,30),(40,49), which still contain the
// edge columns of the ranges; shrink makes them (0,9),(21,29),(41,49).
int invertRanges(const VectorIntPair& src, int lo, int hi, VectorIntPair& dst, bool shrink)
{
    if (src.empty())
        return 0;
    dst.clear();
    std::vector<std::pair<int, int>> sorted(src.begin(), src.end());
    std::sort(sorted.begin(), sorted.end(), invertRangesSort);
    std::vector<int> flat;
    flat.reserve(sorted.size() * 2);
    for (const auto& r : sorted) {
        flat.push_back(r.first);
        flat.push_back(r.second);
    }
    // In the flat begin, end, begin, end list a descent means an overlap or a pair whose end lies
    // before its begin. Equal neighbours pass, so two ranges may share an edge column.
    for (std::size_t i = 0; i + 1 < flat.size(); ++i)
        if (flat[i] > flat[i + 1]) {
            VLOG(LS_ERR, "Cannot process src edge vector, overlap detected.");
            return -1;
        }
    if (lo < flat.front())
        dst.emplace_back(lo, flat.front());
    // Odd entries are range ends, so each step pairs an end with the begin of the following range.
    for (std::size_t i = 1; i + 1 < flat.size(); i += 2)
        dst.emplace_back(flat[i], flat[i + 1]);
    if (hi > flat.back())
        dst.emplace_back(flat.back(), hi);
    if (shrink) {
        VectorIntPair kept;
        for (auto g : dst) {
            if (g.first != lo)
                ++g.first;
            if (g.second != hi)
                --g.second;
            // Touching ranges such as 10-19 and 20-29 give the gap (19,20), which shrinks to
            // (20,19) and is dropped here.
            if (g.second >= g.first)
                kept.push_back(g);
        }
        dst.swap(kept);
    }
    return static_cast<int>(dst.size());
}

template <typename T>
int resolveValueRanges(const std::vector<T>& values, T value, ExposureRangeVector& dst, int skip, int offset)
{
    dst.clear();
    if (values.empty())
        return 0;
    const int first = std::max(skip, 0);
    bool inRun = false;
    int runEnd = 0;
    // For {0, 1, 1, 0, 1} and value 1 this finds 4-4 first, then 1-2. A run is stored when the
    // first differing element to its left turns up.
    for (int i = static_cast<int>(values.size()) - 1; i >= first; --i) {
        if (values[static_cast<std::size_t>(i)] == value) {
            if (!inRun) {
                inRun = true;
                runEnd = i;
            }
        } else if (inRun) {
            dst.emplace_back(i + 1 - offset, runEnd - offset, 0);
            inRun = false;
        }
    }
    // A run that reaches the lowest scanned index has no differing element to close it, so it is
    // closed here.
    if (inRun)
        dst.emplace_back(first - offset, runEnd - offset, 0);
    return static_cast<int>(dst.size());
}

template int resolveValueRanges<int>(const std::vector<int>&, int, ExposureRangeVector&, int, int);

void filterExposuredRanges(ExposureRangeVector& ranges, int minOn, int minOff)
{
    if (ranges.empty()) {
        VLOG(LS_NOTE, "No xrayranges to filter.");
        return;
    }
    // At least one zero on each side, so that the median of the first and last column has both
    // neighbours.
    const int pad = std::max({minOn, minOff, 1});
    const int n = ranges.maxEnd() + 1;
    // Column c is stored at index pad + c. The margins are at least minOff long, so the free space
    // beside ranges within the image does not count as a short gap.
    std::vector<int> bits(static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(pad), 0);
    // Painting merges ranges that overlap or touch.
    for (const ExposureRange& r : ranges)
        for (int c = std::max(r.begin, -pad); c <= r.end; ++c)
            bits[static_cast<std::size_t>(pad + c)] = 1;

    // The filter works in place, so the left neighbour is already filtered: 0 1 0 1 0 becomes all
    // zeros, because clearing the first one leaves the middle zero without a one on its left.
    for (int i = pad; i < pad + n; ++i) {
        const int old = bits[static_cast<std::size_t>(i)];
        const int now = imgt::math::median3<int>(bits.begin() + i);
        if (now != old) {
            bits[static_cast<std::size_t>(i)] = now;
            VLOG(LS_NOTE, "Filtered xraybit at xpos: %d, from-to: %d->%d.", i, old, now);
        }
    }

    ExposureRangeVector on, off;
    resolveValueRanges(bits, 1, on, 0, 0);
    resolveValueRanges(bits, 0, off, 0, 0);
    const bool shortOn = !on.empty() && on.minRangeLen() < minOn;
    const bool shortOff = !off.empty() && off.minRangeLen() < minOff;
    const bool repaired = shortOn || shortOff;
    if (repaired) {
        repair(bits, minOn, minOff);
        VLOG(LS_INFO, "xrayranges were filtered:");
    } else {
        VLOG(LS_INFO, "xray ranges verified ok, with minlengths: %d, %d.", minOn, minOff);
    }

    ExposureRangeVector fresh, result;
    // Skipping and subtracting pad turns indexes back into columns. A run that the repair
    // stretched into the left margin is cut to start at column 0.
    resolveValueRanges(bits, 1, fresh, pad, pad);
    // Needs the old ranges, which hold the letters, so ranges is replaced only by the swap at the
    // end.
    resolveMatchingLetters(ranges, fresh, result);
    if (repaired)
        ranges.sortDescending();
    else
        result.sortDescending();
    VLOG(LS_INFO, "ranges1: %s", ranges.toStr().c_str());
    VLOG(LS_INFO, "ranges2: %s", result.toStr().c_str());
    ranges.swap(result);
}

void resolveMatchingLetters(const ExposureRangeVector& unfiltered, const ExposureRangeVector& filtered,
                            ExposureRangeVector& dst)
{
    // dst is overwritten before unfiltered is read, so the two must be different objects.
    dst = filtered;
    std::vector<bool> matched(filtered.size(), false);
    for (std::size_t k = 0; k < filtered.size(); ++k)
        for (const ExposureRange& u : unfiltered)
            if (u.begin == filtered[k].begin && u.end == filtered[k].end) {
                dst[k].letter = u.letter;
                matched[k] = true;
            }
    // A range whose left edge moved finds its letter through the right edge: 10-40 with letter 4,
    // filtered to 14-40, still gets 4. If several ranges share that end, the last one wins.
    // Without a match the letter from filtered stays.
    for (std::size_t k = 0; k < filtered.size(); ++k) {
        if (matched[k])
            continue;
        for (std::size_t i = 0; i < unfiltered.size(); ++i) {
            const ExposureRange& u = unfiltered[i];
            if (u.end != filtered[k].end)
                continue;
            dst[k].letter = u.letter;
            matched[k] = true;
            VLOG(LS_NOTE, "Resolved that filtered range[%d]:%s should have letter from original range[%d]:%s : %02X.",
                 static_cast<int>(k), filtered[k].toStr().c_str(), static_cast<int>(i), u.toStr().c_str(), u.letter);
        }
        if (!matched[k])
            VLOG(LS_WARN, "Could not assign letter to range[%d]: %s.", static_cast<int>(k), dst[k].toStr().c_str());
    }
}

} // namespace xraybit

} // namespace vexil::sensor::z4
