#pragma once
// What the simulated X-ray unit carries, and how it moves through a capture when no test drives it:
// a program runs one beside its OrvexSim.
//
// - The layer-stack unit: the identity that makes the library's pan factory choose the layer-stack
//   capture ("dtyp" of a gen2 unit, "conn" naming the 3D4 sensor); the capture itself runs between
//   the library and the reconstruction PC, whose endpoint goes into the configuration line.
// - The unit with the flat-panel ceph: the identity of the ceph factory's flat panel, the panel's
//   address ("dalw"/"qarn": 127.0.0.1), the exposure's metadata ("gmda") and its states as the
//   library's "gats" reports of its own state ask for them: idle, then ready at the first wait for
//   ready and exposing at the next, exposing for exposurePolls polls of the exposure, then done.
//
//   OrvexSim sim(options);
//   UnitPlay play(UnitPlay::fromArgs(args));
//   play.attach(sim);
//   sim.start();
//   printConfigLine("OrvexEthernetConfig.txt", play.configLine(sim.port(), password));
#include <string>

#include "common/simProgram.h"
#include "orvex/orvexSim.h"

namespace vexil::sim {

class UnitPlay {
public:
    enum Carries { NOTHING_PLAYED, LAYER_STACK, FLAT_PANEL };
    struct Options {
        Carries carries = NOTHING_PLAYED;
        int recoPort = 0;       // the reconstruction PC's port for the configuration line; 0: none
        int exposurePolls = 2;  // "gats" polls of the exposure answered "exposing" before "done"
        bool lostBeforeMetadata = false; // the unit is lost at the metadata after the exposure
    };

    explicit UnitPlay(const Options& options) : m_o(options) {}
    UnitPlay(const UnitPlay&) = delete;
    UnitPlay& operator=(const UnitPlay&) = delete;

    // Answers the commands of what the unit carries from now on; the play must outlive the simulator's
    // serving.
    void attach(OrvexSim& sim);

    // The program's options: --layer-stack, --flat-panel, --reco-port, --exposure-polls,
    // --lost-before-metadata.
    static void declare(ProgramArgs& args);
    static Options fromArgs(const ProgramArgs& args);

    // The line of "OrvexEthernetConfig.txt" for the unit at unitPort (with the reconstruction PC's
    // endpoint when there is one).
    std::string configLine(int unitPort, const std::string& password) const;

private:
    // The hook: called with the simulator's lock held.
    bool reply(const std::string& key, const std::string& line, TextProtocolSim::Reply& r);
    TextProtocolSim::Reply gats(int pcState);

    enum Phase { IDLE, READY, EXPOSING, DONE };

    Options m_o;
    Phase m_phase = IDLE;
    int m_exposurePolls = 0;
};

} // namespace vexil::sim
