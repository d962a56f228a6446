#pragma once
// The exposed columns of a line-sensor pan image: columns whose sum over the rows rises above a
// twelfth of the largest sum. Shared by the stored-capture crop and the compact unit's border removal.
namespace vexil {

struct ExposedColumns {
    bool failed = false;  // the sums could not be allocated
    bool changed = false; // the sums differ, so start and end were searched
    long long min = 0, max = 0;
    int start = 0, end = 0; // the narrowed range [start, end), when start < end
};

// Columns [x1, x2) of rows rows of pixels (row stride in samples); x1 < x2 inside the stride.
ExposedColumns findExposedColumns(const unsigned short* pixels, long long stride, int rows, int x1, int x2);

} // namespace vexil
