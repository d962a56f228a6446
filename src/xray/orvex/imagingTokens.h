#pragma once
// Words the unit uses for its chassis generations and collimator versions. The library and the
// simulated unit of the tests both take them from here, so the two never drift apart.

namespace vexil::xray::orvex::tokens {

// Chassis generations 0 to 3, oldest first: the command word of the "dtyp" reply.
inline constexpr const char* CHASSIS[4] = {"gen1", "gen2", "gen3", "gen4"};
// Collimator versions 1 to 5.
inline constexpr const char* COLLIMATOR[5] = {"col1", "col2", "col3", "col4", "col5"};

} // namespace vexil::xray::orvex::tokens
