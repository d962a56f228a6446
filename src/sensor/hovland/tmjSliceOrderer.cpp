/*
 * Converts slice positions between display and scan order with small lookup tables, one row per
 * slice count. The public converters only choose a table; lookUp does the range check and the
 * pass-through for them.
 */
#include "sensor/hovland/tmjSliceOrderer.h"

#include "core/VhException.h"

namespace vexil::sensor::hovland {

namespace {

// table[count - 1][idx] for counts 1 .. maxCount.
template <std::size_t maxCount>
std::size_t lookUp(const std::size_t (&table)[maxCount][maxCount], std::size_t idx, std::size_t count)
{
    if (count < 1 || count > maxCount)
        throw VH_EXCEPTION("Invalid idx: %d.", static_cast<int>(idx));
    return idx < count ? table[count - 1][idx] : idx;
}

// The swap undoes itself, so this one table serves both directions.
constexpr std::size_t kTmj5000[3][3] = {{0}, {1, 0}, {1, 0, 2}};
constexpr std::size_t kBothFinalToScan[4][4] = {{0}, {0, 1}, {0, 2, 1}, {0, 2, 3, 1}};
// Inverse of kBothFinalToScan, so change both together: with 4 slices, final 1 is scan 2, and scan
// 2 leads back to final 1.
constexpr std::size_t kBothScanToFinal[4][4] = {{0}, {0, 1}, {0, 2, 1}, {0, 3, 1, 2}};

} // namespace

std::size_t Tmj5000orderer::convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const
{
    return lookUp(kTmj5000, idx, count);
}

std::size_t Tmj5000orderer::convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const
{
    return lookUp(kTmj5000, idx, count);
}

std::size_t Tmj5100to5300bothOrderer::convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const
{
    return lookUp(kBothFinalToScan, idx, count);
}

std::size_t Tmj5100to5300bothOrderer::convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const
{
    return lookUp(kBothScanToFinal, idx, count);
}

} // namespace vexil::sensor::hovland
