/*
 * Keeps process-wide overrides for waits, the clock and peer addresses, each behind an atomic or
 * the peer mutex because several threads read them; the defaults leave normal time and real
 * addresses in use.
 */
#include "scanner-sdk/connectionTestSeam.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

namespace caskor::seam {

namespace {
std::atomic<double> gScale{1.0};
std::atomic<int64_t (*)()> gClock{nullptr};

std::mutex gPeerMutex;
std::map<std::string, int> gPeers;  // address -> loopback port
std::atomic<bool> gAnyPeer{false}; // spares the transport the lock when nothing is mapped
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
    // Adding 0.5 rounds to the nearest millisecond: at a scale of 0.01, 500 ms gives 5, while 20
    // ms would round to 0 and is raised to 1.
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

void mapPeer(const std::string& address, int port)
{
    std::lock_guard<std::mutex> lock(gPeerMutex);
    gPeers[address] = port;
    gAnyPeer = true;
}

void clearPeers()
{
    std::lock_guard<std::mutex> lock(gPeerMutex);
    gPeers.clear();
    gAnyPeer = false;
}

int mappedPort(const std::string& address)
{
    if (!gAnyPeer)
        return 0;
    std::lock_guard<std::mutex> lock(gPeerMutex);
    const auto it = gPeers.find(address);
    return it == gPeers.end() ? 0 : it->second;
}

std::string mappedAddress(int port)
{
    if (!gAnyPeer)
        return std::string();
    std::lock_guard<std::mutex> lock(gPeerMutex);
    // The map is keyed by address, so a look-up by port has to scan it; of two addresses on one
    // port, the first in string order is returned.
    for (const auto& p : gPeers)
        if (p.second == port)
            return p.first;
    return std::string();
}

} // namespace caskor::seam
