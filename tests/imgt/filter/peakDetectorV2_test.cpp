#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/peakDetectorV2.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using namespace imgt::filter;
using U16 = unsigned short;
using U8 = unsigned char;
using Detector = PeakDetectorV2<U16, U8>;
using List = NeighborCwList<U16, U8>;

ImageT2<U16> flat(int w, int h, U16 v = 1000)
{
    return ImageT2<U16>(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<U16>(v, true));
}

std::vector<std::pair<int, int>> marks(const ImageT2<U8>& map, U8 value = 1)
{
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < map.h(); ++y)
        for (int x = 0; x < map.w(); ++x)
            if (map.at(x, y) == value)
                out.emplace_back(x, y);
    return out;
}

using Marks = std::vector<std::pair<int, int>>;

TEST(PeakDetectorV2, MarksClearAndRuleBasedPeaksOnly)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> pixels; // set to value
        U16 value;
        double clearDiv;
        Marks expected;
    };
    const Case cases[] = {
        {"flat", {}, 0, 3.0, {}},
        {"hot pixel", {{4, 3}}, 1100, 3.0, {{4, 3}}},
        {"dead pixel", {{4, 3}}, 900, 3.0, {{4, 3}}},
        {"within the threshold", {{4, 3}}, 1010, 3.0, {}},
        {"two side by side", {{4, 3}, {5, 3}}, 1100, 3.0, {{4, 3}, {5, 3}}},
        {"on the image border", {{0, 3}, {4, 0}, {8, 6}}, 1100, 3.0, {}},
        // 30 above: a clear peak (threshold 17) but within the local threshold (50).
        {"clear only", {{4, 3}}, 1030, 3.0, {{4, 3}}},
        {"clear divisor 0", {{4, 3}}, 1030, 0.0, {}},
    };
    for (const Case& c : cases) {
        ImageT2<U16> img = flat(9, 7);
        for (const auto& p : c.pixels)
            img.at(p.first, p.second) = c.value;
        ImageT2<U8> map;
        Detector d;
        d.thresholdDivForClearPeak = c.clearDiv;
        d.detect(img, map, Rect::null());
        EXPECT_EQ(c.expected, marks(map)) << c.what;
        EXPECT_EQ(static_cast<int>(c.expected.size()), d.peakCnt) << c.what;
        EXPECT_TRUE(d.undefined.empty()) << c.what;
        for (const auto& p : c.expected)
            EXPECT_EQ(1000, d.estimatedImg.at(p.first - d.roi.x(), p.second - d.roi.y())) << c.what;
    }
}

TEST(PeakDetectorV2, ExaminesOnlyTheBandAndItsWorkingArea)
{
    ImageT2<U16> img = flat(9, 9);
    img.at(4, 2) = 1100;
    img.at(4, 6) = 1100;
    ImageT2<U8> map;
    Detector d;
    d.detect(img, map, Rect(0, 5, 9, 4));
    EXPECT_EQ((Marks{{4, 6}}), marks(map));
    // The band without its border pixels, grown by one row and column.
    EXPECT_EQ(Rect(0, 4, 9, 5), d.roi);
    EXPECT_EQ(9, d.estimatedImg.w());
    EXPECT_EQ(5, d.estimatedImg.h());
    EXPECT_EQ(Rect(1, 1, 7, 7), Detector::shrinkRoiToFitSizeByMargin({9, 9}, Rect(0, 0, 9, 9)));
    EXPECT_EQ(Rect(0, 0, 4, 3), Detector::expandRoiWithinSize({9, 9}, Rect(0, 0, 3, 2)));
}

TEST(PeakDetectorV2, ClampsTheLocalThreshold)
{
    struct Case {
        U16 level;
        U16 expected;
    };
    for (const Case& c : {Case{40, 3}, Case{100, 5}, Case{5000, 50}}) {
        ImageT2<U16> img = flat(6, 6, c.level);
        ImageT2<U8> map;
        Detector d;
        d.detect(img, map, Rect::null());
        for (U16 t : d.thresholdMap)
            ASSERT_EQ(c.expected, t) << c.level;
    }
    // The mean over the divisor, then 2 or less raised to 3, then cut to the maximum, for divisors and
    // maxima on both sides of the bounds.
    for (unsigned short div : {1, 7, 20, 1000, 65535})
        for (unsigned short max : {1, 3, 50, 65535})
            for (U16 level : {0, 2, 59, 60, 61, 2999, 65535}) {
                Detector d;
                d.thresholdDiv = div;
                d.thresholdMax = max;
                const ImageT2<U16> img = flat(6, 6, level);
                d.makeEstimatedImgAndBadmap(img, ImageT2<U8>(6, 6, InitValue<U8>(0, true)), img.box());
                d.makeThresholdMap(img);
                unsigned expected = level / div;
                expected = expected <= 2 ? 3 : expected;
                expected = expected > max ? max : expected;
                ASSERT_EQ(expected, d.thresholdMap.at(2, 2)) << div << " " << max << " " << level;
            }
    Detector zero;
    zero.thresholdDiv = 0;
    ImageT2<U8> map;
    EXPECT_THROW(zero.detect(flat(6, 6), map, Rect::null()), std::invalid_argument);
}

TEST(PeakDetectorV2, EstimatesKnownBadPixelsWithMoreThanFourGoodNeighbours)
{
    ImageT2<U16> img = flat(8, 8);
    ImageT2<U8> map(8, 8, InitValue<U8>(0, true));
    // (2, 2): five good neighbours of 1000..1004, three bad; (5, 5): four good.
    map.at(2, 2) = 1;
    map.at(1, 1) = map.at(2, 1) = map.at(3, 1) = 2;
    img.at(1, 2) = 1001, img.at(3, 2) = 1004, img.at(1, 3) = 1002, img.at(2, 3) = 1003;
    map.at(5, 5) = 1;
    map.at(4, 4) = map.at(5, 4) = map.at(6, 4) = map.at(4, 5) = 3;
    img.at(2, 2) = 5000;
    img.at(5, 5) = 5000;
    Detector d;
    d.makeEstimatedImgAndBadmap(img, map, img.box());
    EXPECT_EQ(1002, d.estimatedImg.at(2, 2));
    EXPECT_EQ(0, d.badmap.at(2, 2));
    EXPECT_EQ(5000, d.estimatedImg.at(5, 5));
    EXPECT_EQ(1, d.badmap.at(5, 5));
    // Neither is then judged a peak; the caller's marks stay as they were.
    d.detect(img, map, Rect::null());
    EXPECT_EQ((Marks{{2, 2}, {5, 5}}), marks(map));
    EXPECT_EQ(0, d.peakCnt);
}

TEST(PeakDetectorV2, ListsUndefinedPixelsAndJudgesThemAgain)
{
    // A dead pixel at (4, 4) under a block of known bad pixels whose lower edge cannot
    // be estimated: with its top-left and top neighbours bad, its six higher neighbours
    // make no run from p0 or p1, so it stays undefined; so do two pixels beside it.
    ImageT2<U16> img = flat(9, 9);
    ImageT2<U8> map(9, 9, InitValue<U8>(0, true));
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 5; ++x)
            map.at(x, y) = 2;
    img.at(4, 4) = 900;
    Detector d;
    d.detect(img, map, Rect::null());
    EXPECT_EQ((std::vector<int>{3 * 9 + 5, 4 * 9 + 3, 4 * 9 + 4}), d.undefined);
    EXPECT_TRUE(marks(map).empty());
    EXPECT_EQ(0, d.peakCnt);
    // Once the caller has repaired the block, the pixel is a clear peak.
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 5; ++x)
            map.at(x, y) = 0;
    d.detectUndefinedPixels(img, map);
    EXPECT_EQ((Marks{{4, 4}}), marks(map));
    EXPECT_EQ(1, d.peakCnt);
    EXPECT_TRUE(d.undefined.empty());
    d.detectUndefinedPixels(img, map);
    EXPECT_EQ(0, d.peakCnt);
}

TEST(PeakDetectorV2, NeverTurnsAnotherMarkIntoARepairMark)
{
    ImageT2<U16> img = flat(5, 5);
    img.at(2, 2) = 1100;
    Detector d;
    ImageT2<U8> map(5, 5, InitValue<U8>(0, true));
    d.detect(img, map, Rect::null());
    ASSERT_EQ((Marks{{2, 2}}), marks(map));
    // The same peak judged against an output map that already freezes it.
    ImageT2<U8> frozen(5, 5, InitValue<U8>(0, true));
    frozen.at(2, 2) = 3;
    d.estimatedImg.at(2, 2) = 1100;
    Detector::ClassificatorFactory f(img.attrib().pixelMax);
    d.detectPixel(2 * 5 + 2, d.estimatedImg, d.badmap, f, frozen);
    EXPECT_EQ(3, frozen.at(2, 2));
    EXPECT_EQ(1000, d.estimatedImg.at(2, 2));
}

// The detection written out step by step with the neighbour lists' virtual rules,
// for comparison with detect, which takes shortcuts.
struct Reference {
    std::vector<int> peaks;
    std::vector<int> undefined;
    ImageT2<U16> estimated;
};

Reference referenceDetect(const ImageT2<U16>& img, const ImageT2<U8>& map, double clearDiv)
{
    Detector d;
    d.makeEstimatedImgAndBadmap(img, map, img.box());
    d.makeThresholdMap(img);
    Detector::ClassificatorFactory f(img.attrib().pixelMax);
    Reference r;
    const int w = d.estimatedImg.w();
    for (int y = 1; y + 1 < d.estimatedImg.h(); ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const unsigned long pos = static_cast<unsigned long>(y * w + x);
            if (d.badmap.at(pos))
                continue;
            Kernel9<U16> k;
            BadKernel9<U8> b;
            k.copyFromImage(d.estimatedImg, pos);
            b.copyFromImage(d.badmap, pos);
            const int thr = d.thresholdMap.at(pos);
            List* l = k[4] < thr                                     ? &f.highPeaks
                      : k[4] > static_cast<int>(f.pixelMax) - thr ? static_cast<List*>(&f.lowPeaks)
                                                                   : &f.both;
            double c = thr / clearDiv;
            c = std::isnan(c) || c > 65535 ? 65535 : c < 0 ? 0 : c;
            l->analyzeKernel(k, b, static_cast<U16>(c + 0.5));
            if (l->lowerCnt != 8 && l->higherCnt != 8) {
                l->analyzeKernel(k, b, static_cast<U16>(thr));
                const int verdict = l->classifyCenter();
                if (verdict == 0)
                    r.undefined.push_back(static_cast<int>(pos));
                if (verdict != 1)
                    continue;
            }
            r.peaks.push_back(static_cast<int>(pos));
            d.estimatedImg.at(pos) = l->estimateFromGoodNeighbors(k, b);
        }
    r.estimated = d.estimatedImg;
    return r;
}

TEST(PeakDetectorV2, AgreesWithTheStepByStepJudgementOnNoisyImages)
{
    std::mt19937 rng(7);
    struct Case {
        double mean, sigma, clearDiv;
        U16 pixelMax;
        U16 clampTo; // 0: pixelMax
        bool undefinedSeen;
    };
    // Noise around the local threshold, levels near 0 and near the maximum (the
    // one-sided rules), a clear divisor below 1, none (every pixel a clear peak, or
    // none), noise far beyond the threshold (nearly half the pixels peaks, repairs
    // side by side), and values above a maximum below the threshold.
    const Case cases[] = {{1000, 25, 3.0, 65535, 0, true},  {30, 12, 3.0, 4095, 0, true},
                          {4070, 25, 0.5, 4095, 0, true},   {2000, 60, 3.0, 65535, 0, true},
                          {1000, 25, 0.0, 4095, 0, false},  {1000, 25, -1.0, 4095, 0, false},
                          {2000, 400, 3.0, 4095, 0, true},  {1000, 25, 2.9, 40, 65535, true}};
    for (const Case& c : cases) {
        std::normal_distribution<double> noise(c.mean, c.sigma);
        std::uniform_int_distribution<int> pick(0, 99);
        ImageT2<U16> img(60, 40);
        img.attrib().pixelMax = c.pixelMax;
        ImageT2<U8> map(60, 40, InitValue<U8>(0, true));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                const int p = pick(rng);
                double v = noise(rng) + (p < 3 ? 500 : p < 6 ? -500 : 0);
                img.at(x, y) = static_cast<U16>(std::min<double>(std::max(v, 0.0), c.clampTo ? c.clampTo : c.pixelMax));
                map.at(x, y) = p >= 94 ? (p >= 97 ? 3 : 1) : 0;
            }
        const Reference ref = referenceDetect(img, map, c.clearDiv);
        ASSERT_FALSE(ref.peaks.empty()) << c.mean << " " << c.clearDiv;
        ASSERT_EQ(c.undefinedSeen, !ref.undefined.empty()) << c.mean << " " << c.clearDiv;
        ImageT2<U8> out = map.cloneView();
        Detector d;
        d.thresholdDivForClearPeak = c.clearDiv;
        d.detect(img, out, Rect::null());
        EXPECT_EQ(ref.undefined, d.undefined) << c.mean;
        EXPECT_EQ(static_cast<int>(ref.peaks.size()), d.peakCnt) << c.mean;
        EXPECT_TRUE(std::equal(ref.estimated.begin(), ref.estimated.end(), d.estimatedImg.begin())) << c.mean;
        std::vector<int> newMarks;
        for (int i = 0; i < 60 * 40; ++i)
            if (out.at(static_cast<unsigned long>(i)) != map.at(static_cast<unsigned long>(i)))
                newMarks.push_back(i);
        std::vector<int> unmarkedBefore;
        for (int pos : ref.peaks)
            if (map.at(static_cast<unsigned long>(pos)) == 0)
                unmarkedBefore.push_back(pos);
        EXPECT_EQ(unmarkedBefore, newMarks) << c.mean;
    }
}

TEST(PeakDetectorV2, ReportsBadInput)
{
    ImageT2<U16> img = flat(5, 5);
    ImageT2<U8> map;
    Detector d;
    img.attrib().pixelMax = 0;
    EXPECT_EQ("img depth not set.", raisedMessage([&] { d.detect(img, map, Rect::null()); }));
    img.attrib().pixelMax = 4095;
    ImageT2<U8> other(4, 5, InitValue<U8>(0, true));
    EXPECT_EQ("Image dims != badmap dims: 5, 5 != 4, 5.", raisedMessage([&] { d.detect(img, other, Rect::null()); }));
    EXPECT_EQ("Image: " + img.toStr() + " does not contain roi: " + Rect(0, 3, 5, 3).toStr() + ".",
              raisedMessage([&] { d.detect(img, map, Rect(0, 3, 5, 3)); }));
    const ImageT2<U16> small = flat(2, 5);
    EXPECT_EQ("Img: " + small.toStr() + " too small.", raisedMessage([&] { d.detect(small, map, Rect::null()); }));
    // A band of border pixels only cannot be cut out of the image.
    ImageT2<U8> fresh;
    EXPECT_THROW(d.detect(img, fresh, Rect(0, 0, 5, 1)), std::out_of_range);
    // An empty band examines nothing.
    EXPECT_NO_THROW(d.detect(img, fresh, Rect(0, 0, 0, 1)));

    d.roi = Rect(0, 0, 3, 3);
    EXPECT_EQ("EstimatedImg dims mismatch!", raisedMessage([&] { d.detectUndefinedPixels(img, map); }));
}

TEST(NeighborCwList, ClassifiesByCountsAndRuns)
{
    struct Case {
        const char* kinds; // p0..p7: L lower, H higher, S similar, B bad
        int verdict;       // 0 undefined, 1 peak, 2 normal
    };
    const Case cases[] = {
        {"LLLLLLLS", 1}, {"HHHHHHHB", 1}, {"SSSSSSSS", 2},
        // Two bad: six lower from p1 is a run, the same six from p2 is none.
        {"BLLLLLLB", 1}, {"BBLLLLLL", 0},
        {"BBSSSSSS", 0}, {"BSSSSSLB", 2}, {"BHHHHHBS", 1}, {"HBHHHSBH", 0}, {"BBSSSSLL", 0},
        // At most one bad: five lower in a run through p0 is a peak, scattered five normal.
        {"LLLSSSLL", 1}, {"LSLSLSLL", 2}, {"HHHHHSSS", 2},
    };
    for (const Case& c : cases) {
        List l;
        for (int i = 0; i < 8; ++i) {
            const char k = c.kinds[i];
            l.kinds[i] = k == 'L' ? NK_LOWER : k == 'H' ? NK_HIGHER : k == 'S' ? NK_SIMILAR : NK_BAD;
            l.lowerCnt += k == 'L';
            l.higherCnt += k == 'H';
            l.similarCnt += k == 'S';
            l.badCnt += k == 'B';
        }
        EXPECT_EQ(c.verdict, l.classifyCenter()) << c.kinds;
    }
}

TEST(NeighborCwList, VariantsCountOneSideOnly)
{
    NeighborCwList<U16, U8> both;
    NeighborCwListLowPeaks<U16, U8> low;
    NeighborCwListHighPeaks<U16, U8> high;
    List* lists[] = {&both, &low, &high};
    struct Case {
        bool bad;
        U16 centre, neighbour, threshold;
        NeighborKind kinds[3]; // both, low, high
    };
    const Case cases[] = {
        {false, 100, 80, 10, {NK_LOWER, NK_LOWER, NK_SIMILAR}},
        {false, 100, 120, 10, {NK_HIGHER, NK_SIMILAR, NK_HIGHER}},
        {false, 100, 110, 10, {NK_SIMILAR, NK_SIMILAR, NK_SIMILAR}},
        {true, 100, 0, 10, {NK_BAD, NK_BAD, NK_BAD}},
        // No 16-bit wrap: 2 - 5 is below 0, not above it.
        {false, 2, 0, 5, {NK_SIMILAR, NK_SIMILAR, NK_SIMILAR}},
        {false, 65530, 65535, 10, {NK_SIMILAR, NK_SIMILAR, NK_SIMILAR}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.kinds[i], lists[i]->analyzeNeighbour(c.bad, c.centre, c.neighbour, c.threshold))
                << c.centre << " " << c.neighbour << " list " << i;
    EXPECT_EQ(1, both.lowerCnt);
    EXPECT_EQ(1, low.higherCnt + low.lowerCnt);

    // A whole kernel through the virtual rule; positions run clockwise from top-left.
    Kernel9<U16> k;
    BadKernel9<U8> b;
    const U16 values[9] = {50, 100, 100, 100, 100, 100, 100, 100, 200};
    for (int i = 0; i < 9; ++i)
        k[i] = values[i], b[i] = 0;
    b[3] = 1;
    lists[0]->analyzeKernel(k, b, 10);
    EXPECT_EQ(NK_LOWER, both.kinds[0]);
    EXPECT_EQ(NK_BAD, both.kinds[7]);
    EXPECT_EQ(NK_HIGHER, both.kinds[4]);
    EXPECT_EQ(5, both.similarCnt);
    EXPECT_EQ(100, both.estimateFromGoodNeighbors(k, b));
    for (int i = 0; i < 9; ++i)
        b[i] = 1;
    EXPECT_EQ("No nonbad neighbors!", raisedMessage([&] { both.estimateFromGoodNeighbors(k, b); }));
}

TEST(Kernel9, CopiesANeighbourhoodInsideTheView)
{
    ImageT2<U16> img(4, 4);
    for (int i = 0; i < 16; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<U16>(i);
    Kernel9<U16> k;
    k.copyFromImage(img, 5);
    EXPECT_EQ((std::vector<U16>{0, 1, 2, 4, 5, 6, 8, 9, 10}), std::vector<U16>(k.data, k.data + 9));
    // In the first column the view index runs back into the row before.
    k.copyFromImage(img, 8);
    EXPECT_EQ((std::vector<U16>{3, 4, 5, 7, 8, 9, 11, 12, 13}), std::vector<U16>(k.data, k.data + 9));
    auto text = [&](std::size_t off) {
        try {
            k.copyFromImage(img, off);
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("<none>");
    };
    EXPECT_EQ(0u, text(4).find("Data begin of offset: 4 out of area: 4, 4")) << text(4);
    EXPECT_EQ(0u, text(11).find("Data end of offset: 11 out of area: 4, 4")) << text(11);
}

} // namespace
