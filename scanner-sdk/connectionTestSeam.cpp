#include "scanner-sdk/connectionTestSeam.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace caskor::seam {

namespace {
std::atomic<double> gScale{1.0};
std::atomic<int64_t (*)()> gClock{nullptr};
} // namespace

void setTimeScale(double scale)
{
    gScale = scale > 0 ? scale : 1.0;
}

double timeScale()
{
    return gScale.load();
}

int scaledMs(int ms)
{
    return std::max(1, static_cast<int>(ms * gScale.load() + 0.5));
}

void setClock(int64_t (*now)())
{
    gClock = now;
}

int64_t clockSeconds()
{
    if (auto fn = gClock.load())
        return fn();
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace caskor::seam
