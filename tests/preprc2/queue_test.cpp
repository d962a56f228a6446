/*
 * Checks how a queue passes settings to its filters and runs them in order on one image. A small
 * stub filter adds a known step to the pixels, so the final value tells which filters ran. Target
 * maxima depend on a filter's position and are updated as filters are added, while dump settings
 * reach just the filters present at the time of the call. The run tests cover disabled and failing
 * filters, and a stop callback that is asked between filters.
 */
#include "preprc2/queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;
using vexil::Sptr;

namespace {

// Adds its step to every pixel of the roi when enabled and answers its configured status.
class StepFilter : public Filter {
public:
    StepFilter(std::string name, unsigned short step, ErrC rc = ERRC_DONE)
        : Filter(nullptr), m_name(std::move(name)), m_step(step), m_rc(rc)
    {
        setEnabled(true);
    }
    ErrC process(MaskedImage<unsigned short>& m) const override
    {
        if (!getEnabled())
            return ERRC_DISABLED;
        // Pixels change only with the status ERRC_DONE, so a stub built to fail leaves the image
        // as it found it.
        if (m_rc == ERRC_DONE)
            for (unsigned short& p : m.image)
                p = static_cast<unsigned short>(p + m_step);
        return m_rc;
    }
    void tempFileNames(std::vector<std::string>&) const override {}
    std::string name() const override { return m_name; }

private:
    std::string m_name;
    unsigned short m_step;
    ErrC m_rc;
};

Sptr<Filter> step(const char* name, unsigned short s = 1, ErrC rc = ERRC_DONE)
{
    return Sptr<Filter>(new StepFilter(name, s, rc));
}

std::vector<int> tgtMaxima(const Queue& q)
{
    std::vector<int> out;
    for (int i = 0; i < q.size(); ++i)
        out.push_back(q[i]->getTgtMax());
    return out;
}

// The run test needs a loaded ini and a directory for the captured log.
class QueueTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(Queue, TargetMaximaFollowThePositionWhateverTheCallOrder)
{
    Queue q;
    EXPECT_EQ(q.getIntermediateMaxValue(), 0xFFFF);
    EXPECT_EQ(q.getResultMaxValue(), 0xFFFF);
    // The value is set while the queue is empty and must still reach the filter added next.
    q.setResultMaxValue(4095);
    q.addOperation(step("a"));
    EXPECT_EQ(tgtMaxima(q), (std::vector<int>{4095}));
    q.setIntermediateMaxValue(1000); // one filter: only the stored value changes
    EXPECT_EQ(tgtMaxima(q), (std::vector<int>{4095}));
    EXPECT_EQ(q.getIntermediateMaxValue(), 1000);

    // Back to the full range, so that the filters added below do not get the stored 1000.
    q.setIntermediateMaxValue(0xFFFF);
    q.addOperation(step("b"));
    q.addOperation(step("c"));
    // "a" was last and had 4095; once others follow it, it takes the intermediate maximum, and the
    // result maximum moves on to "c".
    EXPECT_EQ(tgtMaxima(q), (std::vector<int>{65535, 65535, 4095}));
    q.setIntermediateMaxValue(2000);
    q.setResultMaxValue(255);
    EXPECT_EQ(tgtMaxima(q), (std::vector<int>{2000, 2000, 255}));
}

TEST_F(QueueTest, RunsEveryFilterInOrderAndWarnsOfFailures)
{
    loadVexilIni("");
    vexil::test::LogCapture cap(dir());
    imgt::ImageT2<unsigned short> img(2, 2, imgt::InitValue<unsigned short>(10, true));
    Queue q;
    q.addOperation(step("first", 1));
    q.addOperation(step("off", 100));
    q.addOperation(step("S-curve", 100, ERRC_NO_MAPPING));
    q.addOperation(step("last", 5));
    // Switching a filter off after it was added takes effect, because the queue hands out the
    // stored filter itself.
    q[1]->setEnabled(false);

    MaskedImage<unsigned short> m(img);
    EXPECT_EQ(m.roi, img.box());
    // The expected value is 10 + 1 + 5 = 16. The steps of 100 would show if "off" or "S-curve" had
    // touched the image.
    q.process(m);
    // Disabled and failing filters leave the image; the others still run, on the caller's pixels.
    EXPECT_EQ(img.at(1, 1), 16);
    // The one warning belongs to the failing filter; a disabled filter is passed over without a
    // warning.
    EXPECT_EQ(cap.count("did not complete"), 1);
    EXPECT_TRUE(cap.contains("Filter S-curve did not complete, status: 7."));
}

TEST(Queue, IndexTextAndForwardedDumpSettings)
{
    Queue q;
    q.setDumpTag("EARLY");
    q.addOperation(step("a"));
    // A tag set on an empty queue is not remembered for filters added later.
    EXPECT_EQ(q[0]->getDumpTag(), "");
    q.setDumpTag("HOVLAND");
    q.setFrameIdx(4);
    q.setTempFileTimeStamp("T");
    q.addOperation(step("b"));
    EXPECT_EQ(q[0]->getDumpTag(), "HOVLAND");
    EXPECT_EQ(q[0]->getFrameIdx(), 4);
    EXPECT_EQ(q[0]->getTempFileTimeStamp(), "T");
    // "b" joined after the setters were called, so it still has the defaults: no tag and frame
    // index -1.
    EXPECT_EQ(q[1]->getDumpTag(), "");
    EXPECT_EQ(q[1]->getFrameIdx(), -1);

    EXPECT_THROW(q[2], std::out_of_range);
    EXPECT_THROW(q[-1], std::out_of_range);
    const Queue& cq = q;
    EXPECT_THROW(cq[2], std::out_of_range);

    EXPECT_EQ(q.toStr(), "Filter[0]: a: isEnabled: 1, tgtMax: 65535, debugLevel: 0\n"
                         "Filter[1]: b: isEnabled: 1, tgtMax: 65535, debugLevel: 0\n");
}

TEST(Queue, StopRequestEndsTheRunBetweenFilters)
{
    imgt::ImageT2<unsigned short> img(2, 2, imgt::InitValue<unsigned short>(0, true));
    Queue q;
    q.addOperation(step("a", 1));
    q.addOperation(step("b", 10));
    q.addOperation(step("c", 100));
    MaskedImage<unsigned short> m(img);
    int asked = 0;
    // Asked before every filter; the request comes while the second one would start.
    EXPECT_FALSE(q.process(m, [&asked] { return ++asked == 2; }));
    // The first filter had finished when the stop came, and its result stays in the image.
    EXPECT_EQ(img.at(0, 0), 1);
    // The second run continues on the same pixels: 1 + 1 + 10 + 100 = 112. The return value tells
    // a complete run from a stopped one.
    EXPECT_TRUE(q.process(m, [] { return false; }));
    EXPECT_EQ(img.at(0, 0), 112);
}
