/*
 * Stores captured frames in a queue of shared slots and decides on each push whether to fill,
 * recycle or add a slot. pushBack goes to the current pusher, which calls back into the stack's
 * resize, newImage or recycleOldest. Writes to a slot first go through own or isHeldElsewhere, so
 * frames still held outside are replaced, not overwritten. For the ring and the limited store, set
 * capasity first and frameSize after it, because slots added by capasity have an empty image until
 * frameSize fills them.
 */
#include "sensor/quarn/frameStack.h"

#include "core/LogFile.h"
#include "core/VhException.h"

#include <algorithm>
#include <stdexcept>

namespace vexil::sensor::quarn {

namespace framestack {

Item::Item(const Item& other) : image(other.image.clone()), frameIdx(other.frameIdx), ok(other.ok) {}

Item& Item::operator=(const Item& other)
{
    if (this != &other) {
        image = other.image.clone();
        frameIdx = other.frameIdx;
        ok = other.ok;
    }
    return *this;
}

void PusherRing::pushBack(int frameIdx)
{
    // While slots are free the ring fills them in order. With 3 slots, frames 7, 8 and 9 take
    // positions 0 to 2; frame 10 then pushes out 7 and leaves 8, 9, 10, with the size still 3.
    if (m_stack.m_size < m_stack.capasity()) {
        Item& it = m_stack.resize(m_stack.m_size + 1);
        it.frameIdx = frameIdx;
        VLOG(LS_TRACE, "Pushed new frame[%d].", m_stack.m_size);
        return;
    }
    m_stack.recycleOldest(frameIdx);
    VLOG(LS_TRACE, "Ringbuf full, oldest frame discarded.");
}

bool PusherLinearLimited::isFull() const { return m_stack.m_size >= m_stack.capasity(); }

void PusherLinearLimited::pushBack(int frameIdx)
{
    // Must come before resize, which would otherwise add a slot and exceed the limit.
    if (isFull())
        throw VH_EXCEPTION("Linear buffer max size reached.");
    m_stack.resize(m_stack.m_size + 1).frameIdx = frameIdx;
}

void PusherLinearUnlimited::pushBack(int frameIdx)
{
    Item& it = m_stack.resize(m_stack.m_size + 1);
    // A slot that resize has just added has no pixels yet, and a reused one would still show its
    // old ones.
    it.image = m_stack.newImage();
    it.frameIdx = frameIdx;
}

} // namespace framestack

using framestack::ItemPtr;

// The pusher keeps a reference to this stack, so the stack must stay at its address.
FrameStack::FrameStack() : m_pusher(new framestack::PusherRing(*this)) {}

FrameStack::~FrameStack() = default;

void FrameStack::capasity(int n)
{
    const std::size_t want = static_cast<std::size_t>(std::max(n, 0));
    // Shrinking drops slots from the back, where the newest frames are; a handle held outside
    // keeps its frame alive.
    while (m_items.size() > want)
        m_items.pop_back();
    while (m_items.size() < want)
        m_items.push_back(ItemPtr(new Item()));
    if (m_size > n)
        m_size = std::max(n, 0);
}

void FrameStack::frameSize(const imgt::Size& size, double pixelSizeMm)
{
    m_frameSize = size;
    m_pixelSizeMm = pixelSizeMm;
    for (int i = 0; i < capasity(); ++i)
        own(i).image = newImage();
}

framestack::BufferType FrameStack::bufferType() const { return m_pusher->getBufType(); }

void FrameStack::bufferType(framestack::BufferType t)
{
    switch (t) {
    // Only the strategy changes; slots, frames and m_size stay as they are.
    case framestack::RING: m_pusher.reset(new framestack::PusherRing(*this)); return;
    case framestack::LINEAR_LIMITED: m_pusher.reset(new framestack::PusherLinearLimited(*this)); return;
    case framestack::LINEAR_UNLIMITED: m_pusher.reset(new framestack::PusherLinearUnlimited(*this)); return;
    }
    throw VH_EXCEPTION("Unexpected buffer type: %d.", static_cast<int>(t));
}

bool FrameStack::isFull() const { return m_pusher->isFull(); }

void FrameStack::pushBack(int frameIdx) { m_pusher->pushBack(frameIdx); }

void FrameStack::reset()
{
    // Removes the slots themselves, so the capacity is 0 afterwards while frame size and buffer
    // type remain. A ring or limited store needs capasity and frameSize again before the next
    // push.
    m_items.clear();
    m_size = 0;
}

FrameStack::Item& FrameStack::resize(int count)
{
    if (count < 1)
        throw VH_EXCEPTION("Invalid frame count: %d.", count);
    if (count == capasity() + 1)
        m_items.push_back(ItemPtr(new Item()));
    else if (capasity() < count)
        capasity(count);
    m_size = count;
    // Gives a held slot a fresh frame before its marks are cleared. Pixels of a slot not held
    // elsewhere are not cleared here.
    Item& it = own(m_size - 1);
    it.frameIdx = -1;
    it.ok = false;
    return it;
}

FrameStack::Item& FrameStack::front() { return at(0); }

const FrameStack::Item& FrameStack::front() const { return at(0); }

// The reference outlives the temporary handle because the queue still holds the slot. The check is
// against the slot count, so positions beyond size() are accepted.
FrameStack::Item& FrameStack::at(int i) { return *shared(i); }

const FrameStack::Item& FrameStack::at(int i) const { return *shared(i); }

// Reuses the const version's checks; the cast only removes the const added on this line.
FrameStack::Item& FrameStack::back() { return const_cast<Item&>(static_cast<const FrameStack*>(this)->back()); }

const FrameStack::Item& FrameStack::back() const
{
    if (m_size <= 0)
        throw VH_EXCEPTION("No frames yet in framebuffer.");
    if (m_size > capasity())
        throw VH_EXCEPTION("Invalid m_size: %d, size: %d.", m_size, capasity());
    return *m_items[static_cast<std::size_t>(m_size - 1)];
}

int FrameStack::maxOkFrameIdx() const
{
    for (int i = std::min(m_size, capasity()) - 1; i >= 0; --i)
        if (m_items[static_cast<std::size_t>(i)]->ok)
            return i;
    return -1;
}

void FrameStack::getFrameVector(std::vector<const Image*>& out, bool okOnly) const
{
    out.clear();
    for (const ItemPtr& it : m_items)
        if (!okOnly || it->ok)
            out.push_back(&it->image);
}

void FrameStack::getFrameVector(std::vector<framestack::ConstImagePtr>& out, bool okOnly) const
{
    out.clear();
    // The pointer aims at the image but shares ownership of the whole slot, so the stack sees the
    // slot as held and won't recycle it. The raw pointers of the other overload give no such hold.
    for (const ItemPtr& it : m_items)
        if (!okOnly || it->ok)
            out.push_back(framestack::ConstImagePtr(it, &it->image));
}

std::string FrameStack::toStr() const
{
    std::string s = "Frames: " + std::to_string(capasity()) + ": ";
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (i)
            s += ", ";
        s += "[" + std::to_string(i) + "]:" + std::to_string(m_items[i]->frameIdx) + (m_items[i]->ok ? "=ok" : "=bad");
    }
    return s;
}

ItemPtr FrameStack::shared(int i) const
{
    if (i < 0 || i >= capasity())
        throw std::out_of_range("Frame slot " + std::to_string(i) + " outside 0.." + std::to_string(capasity() - 1));
    return m_items[static_cast<std::size_t>(i)];
}

bool FrameStack::isHeldElsewhere(const ItemPtr& item)
{
    // The item must come in by reference, since a copy would itself raise the count above 1. The
    // second test finds images copied out of the slot that still share its pixel block.
    return item.use_count() > 1 || (!item->image.isDataNull() && item->image.buffer().shared_.useCount() > 1);
}

FrameStack::Item& FrameStack::own(int i)
{
    ItemPtr& slot = m_items.at(static_cast<std::size_t>(i));
    if (isHeldElsewhere(slot)) {
        // The holder keeps the frame it has; the slot starts over with an empty frame of its own.
        slot = newItem();
    }
    return *slot;
}

FrameStack::Image FrameStack::newImage() const
{
    Image img(m_frameSize, imgt::InitValue<unsigned short>(0, true));
    // Millimetres to micrometres: 0.1 mm becomes 100.
    img.attrib().pixelUm = m_pixelSizeMm * 1000.0;
    img.attrib().pixelMax = 0xFFFF;
    return img;
}

ItemPtr FrameStack::newItem() const
{
    ItemPtr it(new Item());
    it->image = newImage();
    return it;
}

void FrameStack::recycleOldest(int frameIdx)
{
    if (m_items.empty())
        throw VH_EXCEPTION("Frame stack has no slots.");
    // When someone still holds the oldest frame it stays theirs and the new frame gets its own block.
    const bool reuse = !isHeldElsewhere(m_items.front()) && m_items.front()->image.view().dims() == m_frameSize;
    // Copying the handle raises its use count, so the reuse decision has to be made before this
    // line.
    ItemPtr slot = reuse ? m_items.front() : newItem();
    // A recycled block still has the old frame's pixels and attributes; newItem has already set
    // both for a new one.
    if (reuse) {
        slot->image.fill(0);
        slot->image.attrib().pixelUm = m_pixelSizeMm * 1000.0;
        slot->image.attrib().pixelMax = 0xFFFF;
    }
    slot->frameIdx = frameIdx;
    slot->ok = false;
    // One slot goes in and one goes out, so capacity and m_size stay, but the other frames move
    // down one position. Code that remembers a position must allow for that.
    m_items.push_back(slot);
    m_items.pop_front();
}

} // namespace vexil::sensor::quarn
