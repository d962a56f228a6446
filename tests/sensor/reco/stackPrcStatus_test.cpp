/*
 * These tests build a stack of frames from a string with one letter per frame, call one
 * StackPrcStatus method after another and compare returned indices, state strings and captured log
 * text. stack() and statesOf() convert between letters and statuses in opposite directions, so a
 * whole stack can be checked as one word such as "NNFFRFFNN". Tests that look at the log use the
 * fixture and its cap member, while the others run as plain tests.
 */
#include "sensor/reco/stackPrcStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errcodes.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using vexil::sensor::reco::FramePrcState;
using vexil::sensor::reco::StackPrcStatus;
using vexil::test::countLogRecords;
using vexil::test::exceptionText;
using S = FramePrcState::Status;

namespace {

// One state per character: N I A R L P D F (NONE .. FAILED).
StackPrcStatus stack(const std::string& states, int center, int autoLayer = -1)
{
    StackPrcStatus st;
    for (char c : states) {
        FramePrcState f;
        // The letter's position becomes the enum value, so the string must keep the enum's order:
        // L is at 4, the number LOADED prints as in the Texts test. A letter outside the string
        // would give npos and a meaningless status.
        f.status = static_cast<S>(std::string("NIARLPDF").find(c));
        st.states.push_back(f);
    }
    // A negative index leaves the centre unset. The frames must already be in the list here,
    // because the index setters throw on an empty stack.
    if (center >= 0)
        st.setCenterLayerIdx(static_cast<unsigned long>(center));
    if (autoLayer >= 0)
        st.setAutoLayerIdx(static_cast<unsigned long>(autoLayer));
    return st;
}

std::string statesOf(const StackPrcStatus& st)
{
    std::string out;
    // Works for statuses 0 to 7 only; 8 would append the terminating null of the literal.
    for (const FramePrcState& f : st.states)
        out += "NIARLPDF"[f.status];
    return out;
}

// The fixture needs a suite name other than StackPrcStatus, since GoogleTest does not allow TEST
// and TEST_F in one suite.
class StackPrcStatusTest : public vexil::test::LoggedEnvTest {};

} // namespace

TEST(StackPrcStatus, RequestsTheCentreThenOutwardsThenTheAutoLayer)
{
    StackPrcStatus st = stack("AAAAAAAAAA", 4, 9);
    std::vector<int> order;
    // Ten layers but eleven calls: the last one must return -1 once nothing is AVAILABLE.
    for (int i = 0; i < 11; ++i) {
        const int next = st.getNextToReq();
        order.push_back(next);
        // Marking the layer REQ removes it from the candidates, so the next call moves on. At
        // equal distance the lower index comes first: 4, then 3 before 5, with auto layer 9 at the
        // end.
        if (next >= 0)
            st.states[static_cast<std::size_t>(next)].status = FramePrcState::REQ;
    }
    EXPECT_EQ(order, (std::vector<int>{4, 3, 5, 2, 6, 1, 7, 0, 8, 9, -1}));

    // Only AVAILABLE layers qualify; a missing centre asks for nothing.
    EXPECT_EQ(stack("NADNN", 2).getNextToReq(), 1);
    // Indices 1 and 3 beside the centre are not AVAILABLE, so the search goes on to distance two
    // and finds 4.
    EXPECT_EQ(stack("NNDNA", 2).getNextToReq(), 4);
    EXPECT_EQ(stack("AAA", -1).getNextToReq(), -1);
    EXPECT_EQ(stack("DDDA", 1, 3).getNextToReq(), 3);
}

TEST_F(StackPrcStatusTest, WaitsForTheFirstRequestedLayer)
{
    // An AVAILABLE layer has not been requested yet, so there is nothing to wait for.
    EXPECT_EQ(stack("DDADD", 2).getLastReq(), -1);
    EXPECT_EQ(stack("DIDDD", 1).getLastReq(), 1);
    // Both REQ and INITIAL count as pending. Going outwards from centre 2, the first hit is 2
    // itself; 4 and 5 are pending too and are only logged.
    EXPECT_EQ(stack("DDRDRI", 2).getLastReq(), 2);
    EXPECT_TRUE(cap->contains("stackIdx[4] is REQ, but idx[2] is the waited for."));
    EXPECT_TRUE(cap->contains("stackIdx[5] is INITIAL, but idx[2] is the waited for."));
}

TEST_F(StackPrcStatusTest, RangeOfFinishedLayersAroundTheCentre)
{
    // The range grows from the centre in both directions until a layer is neither DONE nor FAILED.
    // In "ADDFDDDAA" with centre 4 it passes the F at 3, stops before the A at 0 and the A at 7,
    // and gives 1 to 6.
    struct {
        const char* states;
        int center;
        int autoLayer;
        short rc;
        int first;
        int last;
    } const cases[] = {
        {"ADDFDDDAA", 4, -1, VEXIL_OK, 1, 6},
        {"NADFDDDAN", 4, -1, VEXIL_OK, 2, 6},
        {"DDDDDDDDDD", 4, 9, VEXIL_OK, 0, 8},     // the auto layer is never part of it
        {"DDDDLDDDD", 4, -1, VEXIL_NOT_AVAILABLE, -1, -1},
        {"DDDD", -1, -1, VEXIL_NOT_AVAILABLE, -1, -1},
        {"DDDDDDDDDD", 5, 9, VEXIL_INTERNAL_ERROR, 5, 5}, // nine layers cannot hold centre 5
    };
    for (const auto& c : cases) {
        // Starting at 7, a value no row expects, shows that both outputs are written even when the
        // call returns an error.
        int first = 7;
        int last = 7;
        EXPECT_EQ(stack(c.states, c.center, c.autoLayer).getRangeDoneOrFailed(first, last), c.rc) << c.states;
        EXPECT_EQ(first, c.first) << c.states;
        EXPECT_EQ(last, c.last) << c.states;
    }
    EXPECT_TRUE(cap->contains("Invalid layer cnt: 9, idxCenter: 5."));
}

TEST_F(StackPrcStatusTest, InitialisesFromAStoredLayerCount)
{
    // The log field holds level and message separated by '|'. A null log means the row checks no
    // message, not that none may appear. Only the row with ten frames, no angle mode and a
    // requested auto layer gets an auto index, the last one.
    struct {
        bool angleMode;
        bool autoLayer;
        int count;
        int center;
        int autoIdx;
        const char* log;
    } const cases[] = {
        {false, true, 9, 4, -1, "NOTE |Layer count: 9 implies autolayer no autolayer, but autolayer is requested."},
        {false, true, 10, 4, 9, nullptr},
        {true, false, 10, 4, -1, "WARN |Incorrect number of frames in angle mode: 10."},
        {true, true, 9, 4, -1, nullptr},
        {false, false, 9, 4, -1, nullptr},
        {false, false, 1, 0, -1, nullptr},
        {false, true, 0, 0, -1, "WARN |Not enough frames for AL."},
    };
    for (const auto& c : cases) {
        // Starts with three DONE frames and both indices set, so anything left over from the old
        // stack would show.
        StackPrcStatus st = stack("DDD", 1, 2);
        st.states[0].reqCnt = 2;
        EXPECT_EQ(st.initBasedOn(c.angleMode, c.autoLayer, c.count), 1);
        EXPECT_EQ(st.getCenterLayerIdx(), c.center) << c.count;
        EXPECT_EQ(st.getAutoLayerIdx(), c.autoIdx) << c.count;
        // ASSERT ends the test on a wrong size, before states[3] is read below.
        ASSERT_EQ(st.states.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(statesOf(st), std::string(static_cast<std::size_t>(c.count), 'N'));
        if (c.count > 3) {
            EXPECT_EQ(st.states[3].depthIdx, -1);
            EXPECT_TRUE(st.states[3].reqTime.isNull());
            EXPECT_EQ(st.states[3].reqCnt, 0);
        }
        if (c.log) {
            const std::string log(c.log);
            const std::size_t bar = log.find('|');
            EXPECT_GE(countLogRecords(cap->text(), log.substr(0, bar).c_str(), log.substr(bar + 1)), 1) << c.log;
        }
    }
}

TEST_F(StackPrcStatusTest, RangeSettersCheckBothEnds)
{
    StackPrcStatus st = stack("NNNNNNNNN", 4);
    // A range with one bad end is refused as a whole, not clipped: 3 to 20 leaves frames 3 to 8 as
    // they were.
    st.setRangeStatus(3, 20, FramePrcState::AVAILABLE);
    st.setRangeStatus(-1, 2, FramePrcState::AVAILABLE);
    st.setRangeStatus(9, 9, FramePrcState::AVAILABLE);
    EXPECT_EQ(statesOf(st), "NNNNNNNNN");
    EXPECT_TRUE(cap->contains("MaxIdx invalid: 20."));
    EXPECT_TRUE(cap->contains("MinIdx invalid: -1."));
    EXPECT_TRUE(cap->contains("MinIdx invalid: 9."));

    st.setRangeStatus(2, 6, FramePrcState::AVAILABLE);
    EXPECT_TRUE(cap->contains("Set frames [2,6] => AVAILABLE."));
    st.states[4].status = FramePrcState::REQ;
    // The new status comes first, then the one a frame must have now. Frame 4 was set to REQ, so
    // it stays R while 2, 3, 5 and 6 become F.
    st.setRangeStatusIf(0, 8, FramePrcState::FAILED, FramePrcState::AVAILABLE);
    EXPECT_TRUE(cap->contains("Set frames [0,8] => FAILED, if: AVAILABLE"));
    EXPECT_EQ(statesOf(st), "NNFFRFFNN");

    EXPECT_TRUE(st.isLayerDoneOrFailed(2));
    EXPECT_FALSE(st.isLayerDoneOrFailed(4));
    // Index 9 is one past the end and gives false instead of an exception.
    EXPECT_FALSE(st.isLayerDoneOrFailed(9));
}

TEST(StackPrcStatus, IndexSettersRefuseWhatIsNotInTheList)
{
    StackPrcStatus empty;
    EXPECT_EQ(empty.getLayerCnt(), 0);
    EXPECT_NE(exceptionText([&] { empty.setCenterLayerIdx(0); }).find("Stack is empty, cannot set center idx"),
              std::string::npos);
    EXPECT_NE(exceptionText([&] { empty.setAutoLayerIdx(0); }).find("Stack is empty, cannot set center idx"),
              std::string::npos);

    StackPrcStatus st = stack("NNN", 1);
    EXPECT_NE(exceptionText([&] { st.setAutoLayerIdx(3); }).find("Index 3 out of range: [0,2]  "), std::string::npos);
    EXPECT_EQ(st.getAutoLayerIdx(), -1);
    EXPECT_EQ(st.getLayerCnt(), 3);
    st.setAutoLayerIdx(2);
    // The layer count leaves out the auto layer: three frames with one set as auto count as 2.
    EXPECT_EQ(st.getLayerCnt(), 2);
    st.resetAutoLayerIdx();
    st.resetCenterLayerIdx();
    EXPECT_EQ(st.getAutoLayerIdx(), -1);
    EXPECT_EQ(st.getCenterLayerIdx(), -1);
}

TEST(FramePrcState, Texts)
{
    FramePrcState f;
    f.depthIdx = 100;
    f.angleIdx = 4;
    f.status = FramePrcState::LOADED;
    EXPECT_EQ(f.toStrIdx(), "(100,4)");
    EXPECT_EQ(f.toStr(), "(100,4)=4");
    EXPECT_STREQ(FramePrcState::toStr(FramePrcState::FAILED), "FAILED");
    // 8 is one past FAILED, and an unknown status yields "?" rather than a read past the names.
    EXPECT_STREQ(FramePrcState::toStr(static_cast<S>(8)), "?");
}
