#pragma once
// The two devices of a live cephalometric capture on 127.0.0.1: the simulated X-ray unit and the
// simulated flat panel, the [QUARN] lines that point the library at the panel with short link
// timeouts, and a player that moves both devices on as the capture reaches its states. For test areas
// that link sim_orvex and sim_quarn.
//
//   CephCapturePeers peers;
//   peers.start();
//   ... configuration with peers.quarnIni() ...
//   peers.play([&] { return grab.getExactState(); }, peers.ordinaryCapture());
//   ... wait for END ...
//   peers.stopPlaying();
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "orvex/orvexSim.h"
#include "quarn/quarnSim.h"
#include "session/grabState.h"
#include "tcp/tcpClient.h"

namespace vexil::test {

class CephCapturePeers {
public:
    // Actions by exact capture state: each runs once, as soon as the capture is at that state or a
    // later one (so that a state passed between two looks is not missed).
    using Script = std::map<int, std::function<void()>>;

    static constexpr const char* kPassword = "PassWord";

    CephCapturePeers() { unit.setPassword(kPassword); }
    ~CephCapturePeers() { stopPlaying(); }
    CephCapturePeers(const CephCapturePeers&) = delete;
    CephCapturePeers& operator=(const CephCapturePeers&) = delete;

    // Both serving. The panel reports itself ready with one frame taken and the exposure on; the unit
    // is idle and hands out 127.0.0.1 as the panel's address (the port comes from quarnIni()).
    void start()
    {
        panel.pushStatus({3, 1});
        unit.start();
        panel.start();
    }

    vexil::tcp::Url unitUrl() const { return vexil::tcp::Url("127.0.0.1", unit.port()); }

    // The panel's port and its link timeouts as the panel's own tests use them: short frame waits, a
    // reply limit no shorter than the real one (a reply that does not come closes the link).
    std::string quarnIni(const std::string& more = "") const
    {
        return "[QUARN]\nsensorPort = " + std::to_string(panel.port()) +
               "\nmsgRecvTimeoutMs = 1200\nframeRecvTimeoutMs = 200\nmsgRetryCount = 1\nframeRetryCount = 2\n"
               "msgRetryDelayMs = 0\n" +
               more;
    }

    // The unit's exposure metadata: 65.5 kV, 8.4 mA, 13.5 s over an area of w x h mm.
    void setMetadata(int w = 42, int h = 35)
    {
        using S = vexil::sim::OrvexSim;
        const std::string md = S::record(29, S::be16(655)) + S::record(30, S::be16(84)) +
                               S::record(31, S::be16(13500)) +
                               S::record(28, S::be16(0) + S::be16(static_cast<unsigned>(w)) + S::be16(0) + S::be16(static_cast<unsigned>(h))) + S::tail();
        unit.set("gmda", S::Reply::text(md, false));
    }

    // The unit becomes ready and then exposes when the capture waits for it; with the exposure done the
    // panel reports four frames with the enable line low.
    Script ordinaryCapture()
    {
        return {
            {session::GSS_WAITREADY, [this] { unit.setUnitState(3); }},
            {session::GSS_READY, [this] { unit.setUnitState(4); }},
            {session::GSS_EXPOSURE,
             [this] {
                 panel.pushStatus({5, 4});
                 unit.setUnitState(5);
             }},
        };
    }

    void play(std::function<int()> exactState, Script script)
    {
        stopPlaying();
        m_stop = false;
        m_player = std::thread([this, exactState, script]() mutable {
            while (!m_stop && !script.empty()) {
                const int now = exactState();
                while (!script.empty() && script.begin()->first <= now) {
                    script.begin()->second();
                    script.erase(script.begin());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    void stopPlaying()
    {
        m_stop = true;
        if (m_player.joinable())
            m_player.join();
    }

    // Polls cond every millisecond for at most ms.
    static bool waitFor(const std::function<bool()>& cond, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    vexil::sim::OrvexSim unit;
    vexil::sim::QuarnSim panel;

private:
    std::thread m_player;
    std::atomic<bool> m_stop{false};
};

} // namespace vexil::test
