#pragma once
// The simulator programs as processes of their own, for host-level tests that fault a device: started
// with their command line, their configuration line read, stopped (SIGSTOP) and resumed, ended (bounded)
// when the test ends. The programs' paths come from the build (SIM_<NAME>_MAIN).
//
//   SimProgram reco;
//   ASSERT_TRUE(reco.start(SIM_RECO_MAIN, {"--cut-after", "5000"}));
//   const std::string endpoint = reco.configLine("OrvexEthernetConfig.txt, second endpoint");
//   reco.suspend();
#include <cstdlib>
#include <string>
#include <vector>

#include "support/simProcess.h"

namespace vexil::test {

class SimProgram {
public:
    SimProgram() = default;
    ~SimProgram() { end(); }
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    bool start(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<const char*> argv{path.c_str()};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        return simStart(&m_p, argv.data()) != 0;
    }
    // The text of its "Line of <file>: <text>", empty when none came within seconds.
    std::string configLine(const std::string& file, double seconds = 10.0)
    {
        char text[512] = {0};
        return simConfigLine(&m_p, file.c_str(), text, sizeof text, seconds) ? std::string(text) : std::string();
    }
    // The port of a "host:port" text.
    static int portOf(const std::string& endpoint)
    {
        const std::size_t colon = endpoint.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
    }
    void suspend() { simSuspend(&m_p); }
    void resume() { simResume(&m_p); }
    // Its exit status; -1 when it had to be killed or was not running.
    int end(double seconds = 5.0) { return m_p.pid < 0 ? -1 : simEnd(&m_p, seconds); }

private:
    SimProcess m_p{-1, -1, -1};
};

} // namespace vexil::test
