#pragma once
// Inside the line-sensor device base only: the reprocess record of its finishing steps.
#include <memory>

#include "legacy/imageprocess/ImageInfo.h"

namespace vexil::zyrex2 {

// A new record, or null when memory runs out (or a test asked the allocation to fail).
std::unique_ptr<ImageInfo> newRecord();

} // namespace vexil::zyrex2
