#pragma once
// The command-line options of sim_orvex_main for a unit with line-sensor heads: what its "dtyp",
// "conn", "comm" and "zrx2" replies report, and the size of its captures.
#include "common/simProgram.h"
#include "orvex/orvexSim.h"

namespace vexil::sim {

void declareLineSensorOptions(ProgramArgs& args);
// Scripts the unit's replies by the options (only those given, or all with --line-sensor) and lets
// every "grab" play a line-sensor capture.
void applyLineSensorOptions(const ProgramArgs& args, OrvexSim& sim);

} // namespace vexil::sim
