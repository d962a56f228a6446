#pragma once
// The closing stretch of the DICE filters: the whole view from 0 .. its largest value onto
// 0 .. the target maximum through one 65536-entry table.
#include "imgt/imageT2.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2 {

// Logs TRACE "<who>: Scaling final image from 0-<max> => 0-<tgtMax>." and maps the view in place.
void stretchWholeView(imgt::ImageT2<unsigned short>& img, unsigned short tgtMax, LogBase& log, const char* who);

} // namespace vexil::preprc2
