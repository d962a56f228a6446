#pragma once
// A host's buffer handed to a session's image read-out as an 8-bit or 16-bit view of width x height.
#include "core/LogFile.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"

namespace vexil::session {

// Sys::getImage takes Sys::TargetImage (built from either view), the skip and the origin.
template <typename Sys>
short getImageIntoHostBuffer(Sys& sys, unsigned char* buffer, int depth, int skip, int x, int y, int width,
                             int height)
{
    if (depth != 8 && (depth < 9 || depth > 16)) {
        VLOG(LS_ERR, "Unsupported image depth: %d.", depth);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (!buffer || width < 1 || height < 1) {
        VLOG(LS_ERR, "Invalid target buffer: %p, %d x %d.", static_cast<void*>(buffer), width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const auto w = static_cast<unsigned long>(width);
    const auto h = static_cast<unsigned long>(height);
    const imgt::PointT<int> point{x, y};
    if (depth == 8) {
        imgt::ImageT2<unsigned char> view(buffer, w, h, imgt::ByReference);
        return sys.getImage(typename Sys::TargetImage(view), skip, point);
    }
    imgt::ImageT2<unsigned short> view(reinterpret_cast<unsigned short*>(buffer), w, h, imgt::ByReference);
    return sys.getImage(typename Sys::TargetImage(view), skip, point);
}

} // namespace vexil::session
