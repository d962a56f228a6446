#include "scanner-sdk/image/artwork.h"

#include "imageFixture.h"

#include <gtest/gtest.h>

namespace {

using vexil::test::makeRawScan;
using ArtworkTest = vexil::test::PipelineTest;

// Even rows and odd rows, left and right sample blocks: the four values FrameAvg measures.
void facetScan(const float levels[4], int rows = 1420)
{
    makeRawScan(
        rows, [](int) { return 163500; },
        [&](int y, int k) {
            const bool right = k + RAW_WORD_SAMPLES >= RAW_WIDTH / 2;
            return uint16_t(levels[2 * (y % 2) + (right ? 1 : 0)]);
        });
}

TEST_F(ArtworkTest, FrameAvgMeasuresTwoBlocksOnEvenAndOddRowsInsideTheMargin)
{
    const float levels[4] = {100, 200, 300, 400};
    for (int mode : {0, 1}) {
        gResolution = mode;
        facetScan(levels);
        const int margin = mode ? 82 : 150;
        for (int y : {0, margin - 1, 1420 - margin})
            std::fill_n(gRawImage->Row(y), RAW_WIDTH, uint16_t(60000)); // outside the measured rows
        float out[4];
        Art.FrameAvg(out);
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(out[k], levels[k]) << "mode " << mode << " facet " << k;
    }
    ASSERT_TRUE(gRawImage->Resize(2400, 400)); // too narrow for the blocks
    float out[4] = {1, 1, 1, 1};
    Art.FrameAvg(out);
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(ArtworkTest, FindZeroIsTheRotationThatMatchesTheFacetRatios)
{
    const float reference[4] = {400, 100, 300, 200};
    facetScan(reference);
    float out[4];
    Art.Cal3FacetRelation(out);
    EXPECT_FLOAT_EQ(Art.facetRatio[0], 1.0f);
    EXPECT_FLOAT_EQ(Art.facetRatio[1], 0.25f);
    for (int j = 0; j < 4; ++j) {
        // The scan starts j facets later: facet k of the reference is measured at (j + k) mod 4.
        float rotated[4];
        for (int k = 0; k < 4; ++k)
            rotated[(j + k) % 4] = reference[k];
        facetScan(rotated, 400);
        EXPECT_EQ(Art.FindZero(out), j);
    }
    const float flat[4] = {500, 500, 500, 500};
    facetScan(flat, 400);
    EXPECT_EQ(Art.FindZero(out), 0);
    const float dark[4] = {0, 0, 0, 0};
    facetScan(dark, 400);
    Art.Cal3FacetRelation(out);
    EXPECT_EQ(Art.facetRatio[2], 1.0f); // no light: ratios of 1
}

} // namespace
