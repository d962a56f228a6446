#pragma once
// The pipeline's globals (images, dimension constants, Geo, Art) as a freshly opened SDK has
// them, restored around every test that changes them, and small raw-scan builders.
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace vexil::test {

inline void resetPipelineGlobals()
{
    gResolution = 0;
    gSizeIP = 4;
    Geo.paramSet = 1;
    Geo.direction = -1;
    Geo.InitGeoParams(false);
    gFinImage->Resize(1542, 1370);
    gRawImage->sampleTicks = 40;
    std::fill(std::begin(Art.facetRatio), std::end(Art.facetRatio), 0.0f);
    Art.InitCalibration();
    Geo.UpdateROI(43, 22);
}

class PipelineTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        resetPipelineGlobals();
    }
    void TearDown() override
    {
        resetPipelineGlobals();
        TempDirTest::TearDown();
    }
};

// Sets a raw row's tick count (words 2-3).
inline void setTicks(uint16_t* row, int32_t ticks)
{
    std::memcpy(row + RAW_WORD_TICKS, &ticks, 4);
}

// gRawImage as a scan of rows x 3328 words: line counters, the tick count of each row and
// samples from sample(row, k) for k = 0 .. 3317.
inline void makeRawScan(int rows, const std::function<int32_t(int)>& ticks,
                        const std::function<uint16_t(int, int)>& sample)
{
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, rows));
    for (int y = 0; y < rows; ++y) {
        uint16_t* row = gRawImage->Row(y);
        std::fill(row, row + RAW_WIDTH, uint16_t(0));
        row[RAW_WORD_COUNTER] = uint16_t(y);
        setTicks(row, ticks(y));
        for (int k = 0; k < RAW_WIDTH - RAW_WORD_SAMPLES; ++k)
            row[RAW_WORD_SAMPLES + k] = sample(y, k);
    }
}

} // namespace vexil::test
