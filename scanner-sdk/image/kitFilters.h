#pragma once
// TKitFilters: the image kit's filters (one global object Kit). Stateless; the filters read the
// crop of Geo.
#include "scanner-sdk/image/scanImage.h"

class TKitFilters {
public:
    // out becomes in, except that between every step-th row from start + roiTop up to
    // roiBottom - step the three rows after it are blended from the 1-2-1 smoothed rows around
    // them (written for a step of 4). out takes in's size.
    void Interleaving(TWorkImage& out, const TWorkImage& in, int start, int step);
};

extern TKitFilters Kit;
