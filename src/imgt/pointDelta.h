#pragma once
// Search window of displacements around an origin point.
#include <string>

#include "imgt/rect.h"

namespace imgt {

// A range of shifts along one axis.
struct Delta {
    int max = 0;
    int min = 0;
};

struct PointDelta {
    int x = 0; // origin
    int y = 0;
    int dXmax = 0; // displacement bounds, kept max >= min by set()
    int dXmin = 0;
    int dYmax = 0;
    int dYmin = 0;

    // Raises "Arguments are in invalid order." when a maximum is below its minimum;
    // nothing changes then.
    void set(int dXmaxNew, int dXminNew, int dYmaxNew, int dYminNew);
    // Every position the origin can move to.
    Rect deltaBox() const;
    // The area a rectangle of r's size covers over all displaced origins; r's
    // position plays no part.
    Rect movingBox(const Rect& r) const;

    // "(x,y): dX: <min>/<max>, dY: <min>/<max>"
    std::string toStr() const;
    // Copy of at most len - 1 characters, always terminated; len <= 0 writes nothing.
    // A null dst raises "Dest NULL.".
    char* toStr(char* dst, int len) const;
};

} // namespace imgt
