#pragma once
// A panel link to the simulated panel, with short [QUARN] timeouts and no pause between exchanges.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarn/quarnSim.h"
#include "sensor/quarn/quarnCom.h"
#include "support/LogCapture.h"

namespace vexil::test {

class QuarnLinkTest : public EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        std::filesystem::create_directories(file("images"));
        setIni("");
        cap = std::make_unique<LogCapture>(dir());
        vexil::sensor::quarn::QuarnTimeoutConfigIni cfg;
        cfg.initialize();
        link = std::make_unique<vexil::sensor::quarn::QuarnCom>(cfg);
    }
    void TearDown() override
    {
        link.reset();
        sim.stop();
        cap.reset();
        EnvTempDirTest::TearDown();
    }
    // Loads the test configuration with more [QUARN] keys; a living link keeps its timeouts. A reply
    // that does not come closes the link, so its limit is no shorter than the real one (1 s): a loaded
    // machine never delays an answer that long.
    void setIni(const std::string& moreQuarnKeys)
    {
        loadVexilIni("[PATHS]\nImagesDir = " + file("images") +
                     "/\n[QUARN]\nmsgRecvTimeoutMs = 1200\nframeRecvTimeoutMs = 200\nmsgRetryCount = 1\n"
                     "frameRetryCount = 2\nmsgRetryDelayMs = 0\n" +
                     moreQuarnKeys);
    }

    void connect()
    {
        if (!sim.running())
            sim.start();
        ASSERT_EQ(link->connect("127.0.0.1", sim.port(), 0), 1);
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

    static long long msSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    vexil::sim::QuarnSim sim;
    std::unique_ptr<vexil::sensor::quarn::QuarnCom> link;
    std::unique_ptr<LogCapture> cap;
};

} // namespace vexil::test
