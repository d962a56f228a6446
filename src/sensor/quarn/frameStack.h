#pragma once
// The frames of one panel capture: a double-ended queue of slots, each with its pixels, the panel's
// frame number and an ok mark, and a placement strategy chosen per capture (a ring keeping the newest
// frames, or a linear store, limited or unlimited).
//
// Slots are shared objects. A handle from shared() keeps its frame alive and unchanged: before the
// stack writes into a slot that someone else holds (or whose pixel block someone else shares) it puts
// a fresh frame in its place, so a holder never sees its frame recycled. The stack has no lock; its
// owner serialises every call.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "utils/guarded.h"

namespace vexil::sensor::quarn {

class FrameStack;

namespace framestack {

using Image = imgt::ImageT2<unsigned short>;

struct Item {
    Item() = default;
    // Copies the pixels too.
    Item(const Item& other);
    Item& operator=(const Item& other);

    Image image;
    int frameIdx = -1; // the panel's frame number; -1 for a slot without a frame
    bool ok = false;   // downloaded completely and finished
};

using ItemPtr = vexil::Sptr<Item>;
using ConstItemPtr = vexil::Sptr<const Item>;
using ConstImagePtr = vexil::Sptr<const Image>;

enum BufferType { RING = 0, LINEAR_LIMITED = 1, LINEAR_UNLIMITED = 2 };

// Placement strategy of pushBack.
class PusherIF {
public:
    virtual ~PusherIF() = default;
    virtual BufferType getBufType() const = 0;
    virtual void pushBack(int frameIdx) = 0;
    virtual bool isFull() const = 0;
};

// Keeps the newest frames; when full, the oldest slot's pixel block moves to the new frame.
class PusherRing : public PusherIF {
public:
    explicit PusherRing(FrameStack& stack) : m_stack(stack) {}
    BufferType getBufType() const override { return RING; }
    void pushBack(int frameIdx) override;
    bool isFull() const override { return false; }

private:
    FrameStack& m_stack;
};

// Up to the capacity; a push beyond throws.
class PusherLinearLimited : public PusherIF {
public:
    explicit PusherLinearLimited(FrameStack& stack) : m_stack(stack) {}
    BufferType getBufType() const override { return LINEAR_LIMITED; }
    void pushBack(int frameIdx) override;
    bool isFull() const override;

private:
    FrameStack& m_stack;
};

// Grows as needed; every frame gets a new pixel block.
class PusherLinearUnlimited : public PusherIF {
public:
    explicit PusherLinearUnlimited(FrameStack& stack) : m_stack(stack) {}
    BufferType getBufType() const override { return LINEAR_UNLIMITED; }
    void pushBack(int frameIdx) override;
    bool isFull() const override { return false; }

private:
    FrameStack& m_stack;
};

} // namespace framestack

class FrameStack {
public:
    using Item = framestack::Item;
    using Image = framestack::Image;
    using Slots = std::deque<framestack::ItemPtr>;
    using iterator = boost::indirect_iterator<Slots::iterator, Item>;
    using const_iterator = boost::indirect_iterator<Slots::const_iterator, const Item>;

    FrameStack();
    ~FrameStack();
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;

    // Slots in use, counted from the front; the newest frame is at size() - 1.
    int size() const { return m_size; }
    // Number of slots.
    int capasity() const { return static_cast<int>(m_items.size()); }
    // New slots get an empty image, frame -1, not ok; surplus slots at the back go.
    void capasity(int n);

    imgt::Size frameSize() const { return m_frameSize; }
    double pixelSizeMm() const { return m_pixelSizeMm; }
    // Gives every slot a new zero-filled frame of that size.
    void frameSize(const imgt::Size& size, double pixelSizeMm);

    framestack::BufferType bufferType() const;
    // Throws VhException "Unexpected buffer type: %d." for other values, keeping the current one.
    void bufferType(framestack::BufferType t);

    bool isFull() const;
    void pushBack(int frameIdx);
    bool isEmpty() const { return m_items.empty(); }
    void reset();
    // count slots in use (growing by one slot at capacity + 1, else up to count); returns the newest,
    // cleared to frame -1 and not ok.
    Item& resize(int count);

    Item& front();
    const Item& front() const;
    iterator begin() { return iterator(m_items.begin()); }
    iterator end() { return iterator(m_items.end()); }
    const_iterator begin() const { return const_iterator(m_items.begin()); }
    const_iterator end() const { return const_iterator(m_items.end()); }
    Item& operator[](int i) { return *m_items[static_cast<std::size_t>(i)]; }
    const Item& operator[](int i) const { return *m_items[static_cast<std::size_t>(i)]; }
    // std::out_of_range outside the slots.
    Item& at(int i);
    const Item& at(int i) const;
    // The newest frame; VhException when there is none.
    Item& back();
    const Item& back() const;

    // Highest position below size() whose slot is ok; -1 if none.
    int maxOkFrameIdx() const;
    // The images of all slots (also those beyond size()), or of the ok ones only, in slot order.
    // The pointers stay valid until the stack next changes.
    void getFrameVector(std::vector<const Image*>& out, bool okOnly) const;
    void getFrameVector(std::vector<framestack::ConstImagePtr>& out, bool okOnly) const;
    // "Frames: <capacity>: [0]:<frame>=ok, [1]:<frame>=bad, ..."
    std::string toStr() const;

    // A handle on slot i (std::out_of_range outside the slots); see the file comment.
    framestack::ItemPtr shared(int i) const;
    // Slot i held by the stack alone: when someone else holds it, an empty zero-filled frame (frame -1,
    // not ok) takes its place.
    Item& own(int i);

private:
    friend class framestack::PusherRing;
    friend class framestack::PusherLinearLimited;
    friend class framestack::PusherLinearUnlimited;

    // A zero-filled image of the frame size with the stack's attributes.
    Image newImage() const;
    framestack::ItemPtr newItem() const;
    static bool isHeldElsewhere(const framestack::ItemPtr& item);
    void recycleOldest(int frameIdx);

    imgt::Size m_frameSize;
    double m_pixelSizeMm = 0;
    Slots m_items;
    int m_size = 0;
    std::unique_ptr<framestack::PusherIF> m_pusher;
};

} // namespace vexil::sensor::quarn
