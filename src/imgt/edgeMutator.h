#pragma once
// Rules that change a view rectangle (ImageT2::adjustView).
#include <ostream>

#include "imgt/rect.h"

namespace imgt {

// An abstract rule that changes a rectangle. Not deleted through this interface.
class RectMutator {
public:
    virtual bool isValidToMutate(const Rect& r) const = 0;
    virtual Rect& mutate(Rect& r) const = 0;
    virtual Rect makeMutated(const Rect& r) const = 0;
    virtual std::ostream& inserterOp(std::ostream& os) const = 0;

protected:
    RectMutator() = default;
    RectMutator(const RectMutator&) = default;
    RectMutator& operator=(const RectMutator&) = default;
    ~RectMutator() = default;
};

// Sets absolute sizes (a negative value leaves a size alone), then moves edges;
// positive deltas move an edge outwards.
class EdgeMutator : public RectMutator {
public:
    explicit EdgeMutator(int absWidth = -1, int absHeight = -1, int deltaTop = 0, int deltaLeft = 0,
                         int deltaRight = 0, int deltaBottom = 0)
        : absWidth(absWidth), absHeight(absHeight), deltaTop(deltaTop), deltaLeft(deltaLeft),
          deltaRight(deltaRight), deltaBottom(deltaBottom)
    {
    }
    EdgeMutator(const EdgeMutator&) = default;
    EdgeMutator& operator=(const EdgeMutator&) = default;
    ~EdgeMutator() = default;

    // The absolute sizes are not considered.
    bool isValidToMutate(const Rect& r) const override
    {
        return static_cast<long long>(r.h()) + deltaTop + deltaBottom >= 0 &&
               static_cast<long long>(r.w()) + deltaLeft + deltaRight >= 0;
    }

    Rect& mutate(Rect& r) const override
    {
        if (absWidth >= 0)
            r.w(absWidth);
        if (absHeight >= 0)
            r.h(absHeight);
        return r.adjustEdges(deltaLeft, deltaTop, deltaRight, deltaBottom);
    }

    Rect makeMutated(const Rect& r) const override
    {
        Rect out(r);
        mutate(out);
        return out;
    }

    // Each item followed by one blank; defaults write nothing.
    std::ostream& inserterOp(std::ostream& os) const override
    {
        if (absWidth >= 0)
            os << "absWidth: " << absWidth << ' ';
        if (absHeight >= 0)
            os << "absHeight: " << absHeight << ' ';
        if (deltaTop != 0)
            os << "deltaTop: " << deltaTop << ' ';
        if (deltaLeft != 0)
            os << "deltaLeft: " << deltaLeft << ' ';
        if (deltaRight != 0)
            os << "deltaRight: " << deltaRight << ' ';
        if (deltaBottom != 0)
            os << "deltaBottom: " << deltaBottom << ' ';
        return os;
    }

    int absWidth;
    int absHeight;
    int deltaTop;
    int deltaLeft;
    int deltaRight;
    int deltaBottom;
};

} // namespace imgt
