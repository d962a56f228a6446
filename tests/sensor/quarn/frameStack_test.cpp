/*
 * Exercises a stack of frame slots in its ring and linear modes: what is kept when it fills, when
 * pixel memory is reused, and when a slot gets a frame of its own. The stack tests call prepare()
 * to size the slots and pick the mode, push frame numbers and then read slots by position.
 * Positions run from oldest to newest, and a slot not yet pushed to exists with frame number -1.
 * Reuse is judged by comparing the addresses of pixel blocks.
 */
#include "sensor/quarn/frameStack.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using vexil::sensor::quarn::FrameStack;
using namespace vexil::sensor::quarn::framestack;

namespace {

class FrameStackTest : public vexil::test::LoggedEnvTest {
protected:
    // A fresh stack of n slots with 8 x 4 frames, as the grabber prepares one.
    void prepare(int n, BufferType t)
    {
        stack.reset();
        stack.capasity(n);
        // The pitch goes in as 0.139 and comes out of the image attributes as 139.0, a factor of
        // 1000.
        stack.frameSize(imgt::Size{8, 4}, 0.139);
        stack.bufferType(t);
    }
    std::vector<int> frameNumbers() const
    {
        std::vector<int> out;
        for (const Item& it : stack)
            out.push_back(it.frameIdx);
        return out;
    }

    FrameStack stack;
};

TEST_F(FrameStackTest, RingKeepsTheNewestAndReusesTheOldestBlock)
{
    prepare(3, RING);
    stack.pushBack(10);
    stack.at(0).image.fill(77);
    const unsigned short* oldest = stack.at(0).image.origin();
    // Frames 11 and 12 fill the last two slots and 13 pushes out 10, so three pushes log a new
    // frame and one logs a discard.
    for (int n = 11; n <= 13; ++n)
        stack.pushBack(n);
    EXPECT_EQ(frameNumbers(), (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(stack.size(), 3);
    EXPECT_EQ(stack.capasity(), 3);
    EXPECT_EQ(stack.back().frameIdx, 13);
    EXPECT_FALSE(stack.back().ok);
    // The discarded frame's block carries the new frame, cleared, with the frame attributes.
    EXPECT_EQ(stack.back().image.origin(), oldest);
    EXPECT_EQ(stack.back().image.at(3, 2), 0);
    EXPECT_DOUBLE_EQ(stack.back().image.attrib().pixelUm, 139.0);
    EXPECT_EQ(stack.back().image.attrib().pixelMax, 0xFFFF);
    EXPECT_EQ(cap->count("Pushed new frame["), 3);
    EXPECT_EQ(cap->count("Ringbuf full, oldest frame discarded."), 1);
    // A ring makes room by discarding, so it does not report full even with 3 of 3 slots used.
    EXPECT_FALSE(stack.isFull());
}

TEST_F(FrameStackTest, HeldFramesAreNeverRecycled)
{
    prepare(2, RING);
    stack.pushBack(1);
    stack.at(0).image.fill(111);
    stack.at(0).ok = true;
    stack.pushBack(2);
    // The shared pointer is a second owner of the item, which must keep pushBack() from recycling
    // it.
    ConstItemPtr held = stack.shared(0);
    // Someone also keeps a copy of the second frame's image (sharing its pixels).
    const Image sharer = stack.at(1).image;

    stack.pushBack(3); // frame 1 leaves the ring, but its holder keeps it
    stack.pushBack(4); // frame 2 leaves too, its pixels are still shared
    EXPECT_EQ(frameNumbers(), (std::vector<int>{3, 4}));
    EXPECT_EQ(held->frameIdx, 1);
    EXPECT_TRUE(held->ok);
    EXPECT_EQ(held->image.at(5, 3), 111);
    EXPECT_NE(stack.at(1).image.origin(), held->image.origin());
    EXPECT_NE(stack.at(1).image.origin(), sharer.origin());

    // Writing into a held slot in place (a list download) gives the slot a frame of its own.
    ConstItemPtr held3 = stack.shared(0);
    Item& slot = stack.own(0);
    EXPECT_NE(&slot, held3.get());
    EXPECT_EQ(slot.frameIdx, -1);
    EXPECT_EQ(held3->frameIdx, 3);
    EXPECT_EQ(slot.image.w(), 8);
    // A slot nobody else holds stays itself.
    EXPECT_EQ(&stack.own(1), &stack.at(1));
}

TEST_F(FrameStackTest, LinearStores)
{
    prepare(2, LINEAR_LIMITED);
    stack.pushBack(0);
    EXPECT_FALSE(stack.isFull());
    stack.pushBack(1);
    EXPECT_TRUE(stack.isFull());
    // The third push into two slots throws and must leave frames 0 and 1 in place.
    try {
        stack.pushBack(2);
        ADD_FAILURE();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Linear buffer max size reached."), std::string::npos);
    }
    EXPECT_EQ(frameNumbers(), (std::vector<int>{0, 1}));

    prepare(3, LINEAR_UNLIMITED);
    // The fourth push finds 3 of 3 slots used, so the store grows to 4, and the new slot gets the
    // frame size and its own pixels.
    for (int n = 0; n < 4; ++n)
        stack.pushBack(n);
    EXPECT_EQ(stack.capasity(), 4);
    EXPECT_EQ(stack.size(), 4);
    EXPECT_FALSE(stack.isFull());
    EXPECT_EQ(frameNumbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(stack.at(3).image.w(), 8);
    EXPECT_NE(stack.at(3).image.origin(), stack.at(2).image.origin());
}

TEST_F(FrameStackTest, QueriesAndTexts)
{
    prepare(4, RING);
    EXPECT_THROW(stack.back(), vexil::VhException);
    for (int n = 7; n <= 9; ++n)
        stack.pushBack(n);
    stack.at(0).ok = true;
    stack.at(2).ok = true;
    stack.at(3).ok = true; // beyond size(): counted by the frame vector only
    EXPECT_EQ(stack.toStr(), "Frames: 4: [0]:7=ok, [1]:8=bad, [2]:9=ok, [3]:-1=ok");
    EXPECT_EQ(stack.maxOkFrameIdx(), 2);
    stack.at(2).ok = false;
    EXPECT_EQ(stack.maxOkFrameIdx(), 0) << "a position, not a frame number";

    std::vector<const Image*> ptrs;
    // Slot 1 was never ok and slot 2 has just lost its flag, which leaves positions 0 and 3.
    stack.getFrameVector(ptrs, true);
    EXPECT_EQ(ptrs, (std::vector<const Image*>{&stack.at(0).image, &stack.at(3).image}));
    // The vector is refilled, not appended to: 4 entries rather than 2 + 4 = 6.
    stack.getFrameVector(ptrs, false);
    EXPECT_EQ(ptrs.size(), 4u);
    std::vector<ConstImagePtr> shared;
    stack.getFrameVector(shared, true);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0].get(), &stack.at(0).image);

    // Access is bounded by the 4 slots, not by the 3 frames pushed, which is why at(3) worked
    // above.
    EXPECT_THROW(stack.at(4), std::out_of_range);
    EXPECT_THROW(stack.shared(-1), std::out_of_range);
    try {
        // The bad value must not replace the stored type, so the stack is still a ring afterwards.
        stack.bufferType(static_cast<BufferType>(3));
        ADD_FAILURE();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected buffer type: 3."), std::string::npos);
    }
    EXPECT_EQ(stack.bufferType(), RING);

    stack.reset();
    EXPECT_TRUE(stack.isEmpty());
    try {
        stack.back();
        ADD_FAILURE();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("No frames yet in framebuffer."), std::string::npos);
    }
}

TEST_F(FrameStackTest, ItemCopiesOwnTheirPixels)
{
    Item a;
    a.image = Image(4, 2, imgt::InitValue<unsigned short>(5, true));
    a.frameIdx = 3;
    a.ok = true;
    // Copying an Item duplicates the pixels, while copying an Image shares them, so filling b must
    // not reach a.
    Item b(a);
    b.image.fill(9);
    EXPECT_EQ(a.image.at(1, 1), 5);
    EXPECT_EQ(b.frameIdx, 3);
    EXPECT_TRUE(b.ok);
}

} // namespace
