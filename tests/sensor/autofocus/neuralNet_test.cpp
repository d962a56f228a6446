/*
 * Exercises the neural estimate of the layer position with small FANN networks written to a
 * temporary directory. The ini file points the program at that directory, each test writes or
 * removes network files there, and then an estimate is requested for a fixed set of landmarks.
 * Which landmarks are set decides which networks run. The last part checks how the layer
 * calculator merges the estimate with its weighted position, depending on the image kind. Network
 * files must be in place before the calculation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/LogFile.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "sensor/autofocus/AutofocusLayerCalculator.h"
#include "sensor/autofocus/FeaturePositions.h"
#include "sensor/autofocus/neuralNet.h"
#include "support/FannNets.h"
#include "support/LogCapture.h"

namespace af = vexil::sensor::autofocus;
using vexil::test::LinearNet;

namespace {

class NeuralNetTest : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        // The trailing slash is needed: file names are appended directly, both here and in the
        // path expected in the log.
        nets = file("nets") + "/";
        std::filesystem::create_directories(nets);
        loadVexilIni("[PATHS]\nReadOnlyDir = " + nets + "\n");
    }

    // A failed ASSERT leaves this helper but not the calling test, which then carries on without
    // the network.
    void writeNet(const std::string& name, const LinearNet& net)
    {
        ASSERT_TRUE(vexil::test::writeFannNet(nets + name, net)) << name;
    }

    // Every landmark of the lower jaw; upperJawAux stays unset as the detectors leave it.
    static vexil::Sptr<af::FeaturePositions> lowerJaw()
    {
        vexil::Sptr<af::FeaturePositions> p(new af::FeaturePositions);
        p->record(p->lowerIncisor, {120, 40});
        p->record(p->mandibleEnd, {60, 90});
        p->record(p->mandibleInnerEdge, {90, 70});
        p->record(p->upperIncisor, {110, 30});
        p->record(p->maxillaEnd, {150, 5});
        return p;
    }

    std::string nets;
};

// The output is b whatever the landmarks are, so an expected estimate is simply b times 100,
// rounded.
LinearNet bias(float b)
{
    LinearNet n;
    n.bias = b;
    return n;
}

} // namespace

TEST_F(NeuralNetTest, EstimateIsTheFirstOutputTimesHundredRounded)
{
    // The cases tell rounding from truncation: 123.6 must become 124, while 123.4 becomes 123.
    struct Case {
        float output;
        int estimate;
    } cases[] = {{1.2f, 120}, {1.236f, 124}, {1.234f, 123}};
    for (const Case& c : cases) {
        writeNet("afa.net", bias(c.output));
        af::NeuralNet net(lowerJaw());
        EXPECT_TRUE(net.calculateLayerPosition());
        EXPECT_EQ(net.getResult(), c.estimate) << c.output;
    }
    // The first input is the lower incisor's column / 100: a net passing it through returns the column.
    LinearNet pass;
    pass.weights = {1.0f};
    writeNet("afa.net", pass);
    af::NeuralNet net(lowerJaw());
    EXPECT_EQ(net.calculateLowerJawPosition(), 120);
}

TEST_F(NeuralNetTest, OnlyTheLowerNetRunsWithoutTheUpperAuxiliaryPoint)
{
    writeNet("afa.net", bias(1.236f));
    // No "afy.net": loading it would fail the call.
    af::NeuralNet net(lowerJaw());
    EXPECT_TRUE(net.calculateLayerPosition());
    EXPECT_EQ(net.getResult(), 124);

    // All six landmarks: both nets, then their mean.
    writeNet("afy.net", bias(1.0f));
    // The mean of both estimates: (124 + 100) / 2 = 112.
    auto all = lowerJaw();
    all->record(all->upperJawAux, {100, 20});
    af::NeuralNet both(all);
    EXPECT_TRUE(both.calculateLayerPosition());
    EXPECT_EQ(both.getResult(), 112);
}

TEST_F(NeuralNetTest, NoMandibleEndRunsNoNet)
{
    auto p = lowerJaw();
    // Assigned directly because record() ignores the origin. The count stays at 5, so it is the
    // point itself that keeps the networks from running, and the call still succeeds with 0.
    p->mandibleEnd = {0, 0};
    af::NeuralNet net(p); // no network files at all
    EXPECT_TRUE(net.calculateLayerPosition());
    EXPECT_EQ(net.getResult(), 0);
}

TEST_F(NeuralNetTest, MissingOrMisshapenNetworkFailsWithTheFullPath)
{
    // The two numbers select the file: inputs above 0 write a network of that shape, outputs alone
    // write broken text, and two zeros leave no file.
    struct Case {
        const char* what;
        unsigned int inputs, outputs;
    } cases[] = {{"missing", 0, 0}, {"4 inputs", 4, 1}, {"6 inputs", 6, 1}, {"not a network", 0, 1}};
    for (const Case& c : cases) {
        // Without this the file of the previous case would remain; removing a file that does not
        // exist is no error.
        std::filesystem::remove(nets + "afa.net");
        if (c.inputs > 0) {
            LinearNet n = bias(1.0f);
            n.inputs = c.inputs;
            n.outputs = c.outputs;
            writeNet("afa.net", n);
        } else if (c.outputs > 0) {
            vexil::test::writeFile(nets + "afa.net", "FANN_FLO_2.1\nnum_layers=banana\n");
        }
        vexil::test::LogCapture cap(dir());
        af::NeuralNet net(lowerJaw());
        EXPECT_FALSE(net.calculateLayerPosition()) << c.what;
        EXPECT_TRUE(cap.contains("Failed to calculate features using neural network: ")) << c.what;
        EXPECT_TRUE(cap.contains("Failed to open file: " + nets + "afa.net.")) << c.what;
    }
    // Two outputs are enough: the first is used.
    LinearNet two = bias(0.5f);
    two.outputs = 2;
    writeNet("afa.net", two);
    af::NeuralNet net(lowerJaw());
    EXPECT_TRUE(net.calculateLayerPosition());
    EXPECT_EQ(net.getResult(), 50);
}

namespace {

// A line-sensor image whose kind decides whether the networks take part.
imgt::ImageT2<unsigned short> anyImage()
{
    // The pixels play no part, since the landmarks are handed to the calculator directly and no
    // detector runs.
    return imgt::ImageT2<unsigned short>(40, 40, imgt::InitValue<unsigned short>(0, true));
}

vexil::Sptr<af::FeaturePositions> weighted126()
{
    vexil::Sptr<af::FeaturePositions> p(new af::FeaturePositions);
    p->record(p->lowerIncisor, {100, 50});
    p->record(p->upperIncisor, {110, 40});
    p->record(p->mandibleEnd, {60, 90});
    p->record(p->maxillaEnd, {150, 10});
    // The inner edge leaves the weighted position at 126. The mandible end above is what lets the
    // lower network run.
    p->record(p->mandibleInnerEdge, {80, 70});
    return p;
}

} // namespace

TEST_F(NeuralNetTest, LineSensorKindsAverageWithTheNetworkLayerStacksDoNot)
{
    // The network answers 131, far enough from 126 to show in the mean: 257 / 2 is 128.5,
    // truncated to 128.
    writeNet("afa.net", bias(1.31f));
    auto img = anyImage();
    auto p = weighted126();

    af::AutofocusLayerCalculator zyrex3(vexil::Sptr<af::AutofocusImage>(new af::Zyrex3AutofocusImage(img, 1)));
    zyrex3.resolveLayerPosition(p);
    EXPECT_EQ(zyrex3.getLayerPosition(), 128); // (126 + 131) / 2

    af::AutofocusLayerCalculator hovland(vexil::Sptr<af::AutofocusImage>(new af::HovlandAutofocusImage(img, 1.0)));
    hovland.resolveLayerPosition(p);
    EXPECT_EQ(hovland.getLayerPosition(), 126);

    // A missing network keeps the weighted position.
    std::filesystem::remove(nets + "afa.net");
    af::AutofocusLayerCalculator zyrex4(vexil::Sptr<af::AutofocusImage>(new af::Zyrex4AutofocusImage(img, 1)));
    zyrex4.resolveLayerPosition(p);
    EXPECT_EQ(zyrex4.getLayerPosition(), 126);
}

TEST_F(NeuralNetTest, FannErrorsStayOffStderr)
{
    // No network file exists, so loading fails. Capturing starts before the calculation so that a
    // message printed by the library would be seen.
    testing::internal::CaptureStderr();
    af::NeuralNet net(lowerJaw());
    EXPECT_FALSE(net.calculateLayerPosition());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
