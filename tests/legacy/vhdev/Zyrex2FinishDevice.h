#pragma once
// The line-sensor test device with the members of the finishing steps in reach (S-curves, XQV,
// previews, saving, pan and ceph processing, partial calibration), and their fixture: an images folder
// in the temp dir, the library marked initialised.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"

namespace vexil::test {

class Zyrex2FinishDevice : public Zyrex2TestDevice {
public:
    // remove_borders_from_image: the raw image as it is, into the saving copy; 0 on success.
    short bordersResult = 0;

    short remove_borders_from_image(short* w, short* h) override
    {
        if (bordersResult != 0)
            return bordersResult;
        const std::size_t n = static_cast<std::size_t>(m_raw_width) * m_raw_height;
        delete[] m_psSaveImage;
        m_psSaveImage = new unsigned short[n];
        std::memcpy(m_psSaveImage, m_pRawImage, n * sizeof(unsigned short));
        *w = static_cast<short>(m_raw_width);
        *h = static_cast<short>(m_raw_height);
        return 0;
    }
    // The final image handed over (as the current unit's finishing does).
    void finalReady(bool v) { m_finalImageReady.setValue(v); }
    unsigned short* outPixels() { return m_pImage; }
    bool finalReady() const { return m_finalImageReady.getValueCopy(); }
    double gammaUsed() const { return m_gamma_used; }
    int dice() const { return m_DICE; }
    void scurve(int index) { m_nSCurve = index; }

    using CVhZyrex2::m_autofocus;
    using CVhZyrex2::m_CephOrientation;
    using CVhZyrex2::m_D;
    using CVhZyrex2::m_EQN;
    using CVhZyrex2::m_jaw_upperLower;
    using CVhZyrex2::m_kestraCalHeight;
    using CVhZyrex2::m_logImage;
    using CVhZyrex2::m_logLUTX;
    using CVhZyrex2::m_lutShift;
    using CVhZyrex2::m_noCephStitch;
    using CVhZyrex2::m_orvexChasisType;
    using CVhZyrex2::m_partialCount;
    using CVhZyrex2::m_rampMode;
    using CVhZyrex2::m_sensitivity;
    using CVhZyrex2::m_totalWidth;
    using CVhZyrex2::m_xqvPartial;
    using CVhZyrex2::m_Zyrex2CamType;
};

class Zyrex2FinishTest : public Zyrex2Test {
protected:
    void SetUp() override
    {
        Zyrex2Test::SetUp();
        configure("");
        Env::isVexilInitCalled(true);
    }
    void TearDown() override
    {
        vhdev::seam::failAllocations(0);
        Env::isVexilInitCalled(false);
        Zyrex2Test::TearDown();
    }
    // The main configuration: the images folder in the temp dir and extra lines.
    void configure(const std::string& extra)
    {
        config("[PATHS]\nImagesDir = " + file("Images") + "\n" + extra);
        std::filesystem::create_directories(file("Images"));
    }
    std::vector<std::string> images(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(file("Images")))
            if (e.path().filename().string().find(part) != std::string::npos)
                out.push_back(e.path().string());
        return out;
    }
};

} // namespace vexil::test
