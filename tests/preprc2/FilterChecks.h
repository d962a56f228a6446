#pragma once
// Checks every configurable filter passes the same way.
#include <gtest/gtest.h>

#include "imgt/imageT2.h"
#include "preprc2/filter.h"

namespace vexil::test {

// Enabled, an empty view gives ERRC_NO_PIXELS; disabled (f is left so), ERRC_DISABLED with the
// image untouched.
inline void expectEmptyThenDisabled(vexil::preprc2::Filter& f)
{
    using Image = imgt::ImageT2<unsigned short>;
    f.setEnabled(true);
    Image empty;
    vexil::preprc2::MaskedImage<unsigned short> none(empty);
    EXPECT_EQ(vexil::preprc2::ERRC_NO_PIXELS, f.process(none));
    Image img(4, 4, imgt::InitValue<unsigned short>(7, true));
    vexil::preprc2::MaskedImage<unsigned short> m(img);
    f.setEnabled(false);
    EXPECT_EQ(vexil::preprc2::ERRC_DISABLED, f.process(m));
    for (unsigned short v : img)
        EXPECT_EQ(7, v);
}

} // namespace vexil::test
