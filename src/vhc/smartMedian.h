#pragma once
// The control-box sensor's smart median: each pixel moves towards the mean of its similar neighbours
// by how far it deviates from it.

namespace vexil::vhc {

// In place over width x height pixels (rows width apart). Deviation of a pixel from the mean of the
// pixels of its 3 x 3 (itself included, cut at the edges) that differ from it by less than similarity,
// when at least five do, else from the mean of all of them; a deviation of td or more gives that mean,
// a smaller one d gives (td^2 - d^2) g + d^2 (g - d), over td^2. similarity and td are at least 1.
// False (the image untouched) when its row buffers cannot be had.
bool smartMedian(unsigned short* image, int width, int height, int similarity, int td);

} // namespace vexil::vhc
