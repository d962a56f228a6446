/*
 * Measures the brightest pixel and maps the image linearly through a lookup table.
 */
#include "preprc2/diceScale.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "imgt/finders.h"
#include "imgt/lut.h"

namespace vexil::preprc2 {

void stretchWholeView(imgt::ImageT2<unsigned short>& img, unsigned short tgtMax, LogBase& log, const char* who)
{
    const unsigned short max = imgt::findMax(img);
    imgt::LutT<unsigned short> lut;
    // One entry per 16-bit value, so every pixel has one; max 1000 and tgtMax 4000 turn 250 into
    // 1000.
    lut.assignLin(0, max, 0, tgtMax, 65536);
    log.print(LS_TRACE, __func__, __FILE__, __LINE__, LC_PREPRC, "%s: Scaling final image from 0-%d => 0-%d.", who,
              max, tgtMax);
    lut.applyTo(img, imgt::Rect::null());
}

} // namespace vexil::preprc2
