#pragma once
// Checks of the device-supplied numbers that the line-sensor geometry divides by or indexes with.

namespace vexil::sensor::z4::detail {

// bin when it is at least 1, else 1 (logged): every row and column count is divided by it.
int checkedBin(int bin);
// colN limited to the image width: the received columns are the last colN ones.
int receivedCols(int width, int colN);

} // namespace vexil::sensor::z4::detail
