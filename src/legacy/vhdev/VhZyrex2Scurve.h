#pragma once
// Inside the line-sensor device base only: the V1 S-curve's points, table, shift search and mappings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "legacy/imageprocess/VexilPreProcess.h"
#include "platform/glimtra/glimtra.h"

namespace vexil::zyrex2 {

// A curve on the 12-bit scale with its target level and low clip fraction.
struct ScurvePoints {
    bool read = false; // from the ini section; else the built-in curve of the sensor kind
    std::vector<float> x, y;
    int target = 1228;
    double lowClip = 0.1;
    std::string name;
};

// The selected curve of the section (index >= 0), else the default of the kind (pan or ceph).
ScurvePoints readScurve(EDevSensor sensor, int program, int curveIndex);
// 65536 12-bit entries through the points moved to 16-bit input units (all but the first: v * 16 + 15).
bool buildTable(const ScurvePoints& curve, std::vector<unsigned short>& lut);
// The shift that moves lut[min] to the target: k >= 0 entries upwards while below it, or -k downwards
// while above it.
int searchShift(const std::vector<unsigned short>& lut, int min, int target);
// The table read shift entries further on: t[v] = lut[v + shift], 0 below the table and 4095 beyond it.
std::vector<unsigned short> shiftedTable(const std::vector<unsigned short>& lut, int shift);
// The 65536 counts of the values of a region, rows stride apart.
void countValues(const unsigned short* px, std::size_t stride, std::size_t w, std::size_t h, std::uint64_t* bins);
// IpGetMinMaxByPctROI16 (the same levels, 0 or EINVAL as it gives them) that leaves the region's 65536
// counts in bins.
short regionLevels(const unsigned short* px, SIZE size, POINT start, SIZE roi, double lowFraction,
                   double highFraction, std::uint64_t* bins, unsigned short& min, unsigned short& max);
// The histogram of table[v] over the 65536 counts of v: that of the mapped region, without mapping it.
void mapCounts(const std::vector<unsigned short>& table, const std::uint64_t* counts, std::vector<std::uint64_t>& bins,
               std::uint64_t& total);
// In place: lut[clamp(v + shift, 0, 65535)].
void mapClamped(const std::vector<unsigned short>& lut, int shift, unsigned short* px, std::size_t n);

} // namespace vexil::zyrex2
