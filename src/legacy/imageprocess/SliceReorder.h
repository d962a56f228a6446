#pragma once
// The slice reordering of a multi-slice pan: the slices of the raw image, scanned in one order, are
// put at the positions the unit's order list names. Shared by the unit devices and the reprocessing
// of a stored record, each with its own log texts.
#include <cstdint>
#include <vector>

namespace vexil::slices {

enum class ReorderResult {
    Done,
    BadSlice,   // an order entry names a slice without an end entry
    OutOfRange, // a slice's columns or target lie outside the images
};

// Where a refused copy lay (for the caller's message).
struct ReorderFault {
    long long slice = 0;
    long long position = 0;
    long long from = 0;
    long long to = 0;
    long long target = 0;
};

// Copies rows x (slice columns) of src (row stride width) in display order into dst (dstPixels
// pixels, row stride width, left as it is elsewhere). starts: the slice starts as column counts with
// the end of the last slice appended; slice s covers columns width - starts[s + 1] .. width -
// starts[s] - 1. The last scanned slice lands its tail extra (16, or 64 with AGC, for binning 2 to 4)
// further right; the slice at the last position takes its extra from its own left. Every copy is
// checked before the first: on any fault nothing is written.
ReorderResult reorderSlices(const unsigned short* src, long long width, long long rows,
                            const std::vector<int32_t>& starts, const std::vector<int32_t>& order, bool agc,
                            int binning, unsigned short* dst, long long dstPixels, ReorderFault* fault = nullptr);

} // namespace vexil::slices
