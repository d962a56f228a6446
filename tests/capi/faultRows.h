#pragma once
// The rows of a family's fault table through the C interface: each fault meets the status poll and the
// finish, whose answers depend on it; faults where the device stops answering also meet the ends that
// close the links at once (unselection, exit, another selection), where a wait of theirs could hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "support/Elapsed.h"

namespace vexil::test {

enum class FaultExport { STATUS, FINISH, UNSELECT, EXIT, SELECT };

inline const char* exportName(FaultExport e)
{
    switch (e) {
    case FaultExport::STATUS: return "status";
    case FaultExport::FINISH: return "finish";
    case FaultExport::UNSELECT: return "unselect";
    case FaultExport::EXIT: return "exit";
    case FaultExport::SELECT: return "select";
    }
    return "?";
}

// Fault has `name` and `unanswering` (the device stops answering).
template <class Fault>
struct FaultRow {
    const Fault* fault;
    FaultExport exp;
};

template <class Fault, std::size_t N>
std::vector<FaultRow<Fault>> faultRows(const Fault (&faults)[N])
{
    std::vector<FaultRow<Fault>> out;
    for (const Fault& f : faults) {
        out.push_back({&f, FaultExport::STATUS});
        out.push_back({&f, FaultExport::FINISH});
        if (f.unanswering)
            for (FaultExport e : {FaultExport::UNSELECT, FaultExport::EXIT, FaultExport::SELECT})
                out.push_back({&f, e});
    }
    return out;
}

template <class Fault>
std::string faultRowName(const testing::TestParamInfo<FaultRow<Fault>>& info)
{
    std::string n = std::string(info.param.fault->name) + "_" + exportName(info.param.exp);
    std::replace(n.begin(), n.end(), ' ', '_');
    return n;
}

// The number of the first device whose name starts with prefix; 0 when none.
inline short deviceNamed(const std::string& prefix)
{
    short type = 0, hw = 0, sw = 0, mode = 0, prog = 0;
    if (VEXIL_inquire_devices(0, nullptr, &type, &hw, &sw, &mode, &prog) != VEXIL_OK)
        return 0;
    for (short n = 1; n < 20; ++n) {
        char name[64] = {0};
        if (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &mode, &prog) != VEXIL_OK)
            return 0;
        if (std::string(name).rfind(prefix, 0) == 0)
            return n;
    }
    return 0;
}

// Polls until the status is one of want or ms pass; the last status. Every poll must answer within
// 1 s; the check gives it 2 s, room for a loaded machine, still below any reply limit a poll that
// waited for the device would run into. worstMs, when given, keeps the longest poll.
inline short pollStatusUntil(const std::set<short>& want, long ms, long* worstMs = nullptr)
{
    const auto t0 = std::chrono::steady_clock::now();
    short rc = 0;
    for (;;) {
        const auto t = std::chrono::steady_clock::now();
        short p = 0;
        rc = VEXIL_get_device_status(&p);
        const long took = msSince(t);
        EXPECT_LT(took, 2000) << "a status poll";
        if (worstMs)
            *worstMs = std::max(*worstMs, took);
        if (want.count(rc) || msSince(t0) > ms)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vexil::test
