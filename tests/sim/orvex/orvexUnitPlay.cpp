/*
 * Answers a simulated unit's commands through the reply hook, so that a program can play a
 * layer-stack or a flat-panel unit without a test driving it. Command-line options become an
 * Options value, attach installs the hook, and reply then answers the identity commands for both
 * kinds, and state and metadata for the flat panel alone. The capture's progress lives in m_phase
 * and m_exposurePolls, which move as the PC reports its own state with "gats"; the simulator's
 * lock, held around the hook, guards them.
 */
#include "orvex/orvexUnitPlay.h"

#include <cstdlib>

#include "common/simFaults.h"

namespace vexil::sim {

namespace {

using Reply = TextProtocolSim::Reply;

// The library's own states in "gats <state>" (xrayIF.h).
constexpr int PC_IDLE = 0;
constexpr int PC_CAPTURE_IDLE = 2;
constexpr int PC_WAIT_READY = 3;
constexpr int PC_TEST_ACTIVE = 4;
constexpr int PC_EXPOSURE = 5;
constexpr int PC_FINALISING = 6;

// The unit's states it answers with.
constexpr int UNIT_IDLE = 2;
constexpr int UNIT_READY = 3;
constexpr int UNIT_EXPOSING = 4;
constexpr int UNIT_DONE = 5;

// The error code is fixed at 0, so values from setUnitState do not show in a flat-panel unit's
// answers.
Reply state(int s) { return Reply::text("gats " + std::to_string(s) + " errc=0\r\n"); }

} // namespace

void UnitPlay::attach(OrvexSim& sim)
{
    // reply treats whatever is not a layer stack as a flat panel, so hooking in here would replace
    // the simulator's default "dtyp" answer.
    if (m_o.carries == NOTHING_PLAYED)
        return;
    sim.setReplyHook([this](const std::string& key, const std::string& line, Reply& r) { return reply(key, line, r); });
}

void UnitPlay::declare(ProgramArgs& args)
{
    args.flag("layer-stack", "carry the layer-stack sensor (the pan side's capture goes to the reconstruction PC)");
    args.flag("flat-panel", "carry the flat-panel ceph and play its captures");
    args.option("reco-port", "PORT", "the reconstruction PC's port, for the configuration line (--layer-stack)");
    // The default repeats the one in Options, which fromArgs overwrites.
    args.option("exposure-polls", "N", "status polls of a flat-panel exposure before it is done", "2");
    args.flag("lost-before-metadata", "with --flat-panel: lost at the metadata after the exposure");
}

UnitPlay::Options UnitPlay::fromArgs(const ProgramArgs& args)
{
    Options o;
    // carries holds a single value; without this check the flat panel, assigned last, would win.
    if (args.has("layer-stack") && args.has("flat-panel"))
        args.usage(2, "--layer-stack and --flat-panel exclude each other");
    if (args.has("layer-stack"))
        o.carries = LAYER_STACK;
    if (args.has("flat-panel"))
        o.carries = FLAT_PANEL;
    o.recoPort = static_cast<int>(args.number("reco-port", 0, 65535));
    o.exposurePolls = static_cast<int>(args.number("exposure-polls", 0, 10000));
    o.lostBeforeMetadata = args.has("lost-before-metadata");
    return o;
}

std::string UnitPlay::configLine(int unitPort, const std::string& password) const
{
    std::string line = "localhost=127.0.0.1:" + std::to_string(unitPort);
    // The order is fixed: the unit's endpoint, the reconstruction PC's after a semicolon, the
    // password after a slash. An absent part takes its separator with it.
    if (m_o.recoPort > 0)
        line += ";127.0.0.1:" + std::to_string(m_o.recoPort);
    if (!password.empty())
        line += "/" + password;
    return line;
}

// With exposurePolls = 2, the reports 0, 3, 3, 5, 5, 5 are answered 2, 3, 4, 4, 4, 5.
Reply UnitPlay::gats(int pcState)
{
    switch (pcState) {
    case PC_IDLE:
    case PC_CAPTURE_IDLE:
        // An idle report is what starts a new capture: the other states neither clear the poll
        // count nor return the phase to IDLE.
        m_phase = IDLE;
        m_exposurePolls = 0;
        return state(UNIT_IDLE);
    case PC_WAIT_READY:
        // Ready at the first wait, the exposure switch pressed at the next.
        if (m_phase == IDLE) {
            m_phase = READY;
            return state(UNIT_READY);
        }
        m_phase = EXPOSING;
        return state(UNIT_EXPOSING);
    case PC_TEST_ACTIVE: return state(UNIT_EXPOSING);
    case PC_EXPOSURE:
        // Testing DONE first makes the end of the exposure final and stops the count. With
        // exposurePolls = 0 the first poll already gets "done".
        if (m_phase != DONE && ++m_exposurePolls <= m_o.exposurePolls)
            return state(UNIT_EXPOSING);
        m_phase = DONE;
        return state(UNIT_DONE);
    case PC_FINALISING: return state(UNIT_DONE);
    default: return state(UNIT_IDLE);
    }
}

bool UnitPlay::reply(const std::string& key, const std::string& line, Reply& r)
{
    if (key == "conn") {
        r = Reply::text(m_o.carries == LAYER_STACK ? "PAN 3D4\r\n" : "PAN CEPH QUARN\r\n");
        return true;
    }
    if (key == "dtyp") {
        r = Reply::text(m_o.carries == LAYER_STACK ? "gen2 multiview=1 sensor=3d_v2 device=3DRegular\r\n"
                                                   : "gen2 multiview=0 sensor=zyrex device=swing2\r\n");
        return true;
    }
    // A layer-stack unit differs in its identity alone; its other commands get the simulator's own
    // answers.
    if (m_o.carries != FLAT_PANEL)
        return false;
    if (key == "gats") {
        // The number starts after the five characters of "gats "; without one, -1 reaches the
        // default case, which answers idle and leaves the phase alone.
        r = gats(line.size() > 5 ? std::atoi(line.c_str() + 5) : -1);
        return true;
    }
    if (key == "gmda") {
        // DONE is reached through the exposure polls alone, so metadata asked for earlier is still
        // answered.
        if (m_o.lostBeforeMetadata && m_phase == DONE) {
            // Gone for good: the connection closes and nothing answers any more.
            silence();
            r = Reply::closeNow();
            return true;
        }
        // 65.5 kV, 8.4 mA, 13.5 s over 83 x 83 mm, an orientation without a burnt-in letter.
        const std::string md = OrvexSim::record(29, OrvexSim::be16(655)) + OrvexSim::record(30, OrvexSim::be16(84)) +
                               OrvexSim::record(31, OrvexSim::be16(13500)) +
                               OrvexSim::record(28, OrvexSim::be16(0) + OrvexSim::be16(83) + OrvexSim::be16(0) +
                                                        OrvexSim::be16(83)) +
                               OrvexSim::record(77, OrvexSim::be16(0)) + OrvexSim::tail();
        // The values travel as whole numbers: 655 and 84 are tenths of a kV and mA, 13500 is
        // milliseconds.
        r = Reply::text(md, false);
        return true;
    }
    return false;
}

} // namespace vexil::sim
