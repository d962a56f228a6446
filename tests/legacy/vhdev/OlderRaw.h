#pragma once
// Raw images of the older line-sensor generations for the tests: n CCD blocks of ccdH rows from the
// top; CCD c carries its status word in row (c + 1) ccdH - 2, and CCD 0's row ccdH - 3 the
// integration time of each column.
#include <functional>

#include "imgt/imageT2.h"

namespace vexil::test {

class OlderRaw {
public:
    OlderRaw(int w, int ccdH, int n)
        : m_ccdH(ccdH), m_n(n),
          m_img(static_cast<unsigned long>(w), static_cast<unsigned long>(n * ccdH),
                imgt::InitValue<unsigned short>(0, true))
    {
    }

    int w() const { return m_img.w(); }
    int h() const { return m_img.h(); }
    int statusRow(int ccd) const { return (ccd + 1) * m_ccdH - 2; }
    int timeRow() const { return m_ccdH - 3; }
    unsigned short& at(int x, int y) { return m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)); }

    // Pixels of the rows other than the status and time rows in columns x0..x1 from fn(x, y).
    OlderRaw& pixels(int x0, int x1, const std::function<double(int x, int y)>& fn)
    {
        for (int y = 0; y < h(); ++y) {
            if (y == timeRow() || (y + 2) % m_ccdH == 0)
                continue;
            for (int x = x0; x <= x1; ++x)
                at(x, y) = static_cast<unsigned short>(fn(x, y) + 0.5);
        }
        return *this;
    }
    // Status words of every CCD in columns x0..x1.
    OlderRaw& status(int x0, int x1, unsigned short word)
    {
        for (int c = 0; c < m_n; ++c)
            for (int x = x0; x <= x1; ++x)
                at(x, statusRow(c)) = word;
        return *this;
    }
    OlderRaw& times(int x0, int x1, unsigned short t)
    {
        for (int x = x0; x <= x1; ++x)
            at(x, timeRow()) = t;
        return *this;
    }
    const imgt::ImageT2<unsigned short>& image() const { return m_img; }

private:
    int m_ccdH;
    int m_n;
    imgt::ImageT2<unsigned short> m_img;
};

} // namespace vexil::test
