#pragma once
// Image-sized frame buffers handed from one device of a fuzz target to the next, so that each input
// runs on a fresh device without faulting megabytes of new pages in again: under ASan that set-up
// would take most of an input's time. The device reuses (and clears) the frames it is lent.
#include <cstddef>

namespace fuzz {

class KeptFrames {
public:
    KeptFrames() = default;
    KeptFrames(const KeptFrames&) = delete;
    KeptFrames& operator=(const KeptFrames&) = delete;
    ~KeptFrames()
    {
        delete[] image_;
        delete[] work_;
    }

    // Hands the kept frames to a new device (both or neither).
    void lend(unsigned short*& image, unsigned short*& work)
    {
        if (!image_ || !work_)
            return;
        image = image_;
        work = work_;
        image_ = work_ = nullptr;
    }

    // Takes the frames back from a device before it is destroyed; the device no longer owns them.
    void keep(unsigned short*& image, unsigned short*& work)
    {
        delete[] image_;
        delete[] work_;
        image_ = image;
        work_ = work;
        image = work = nullptr;
    }

private:
    unsigned short* image_ = nullptr;
    unsigned short* work_ = nullptr;
};

} // namespace fuzz
