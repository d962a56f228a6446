#pragma once
// Test-only access to the C interface's state. Not exported from libVexil.so: tests that use it compile
// the C interface source into their own executable.
namespace vexil::session {
class SessionFactories;
class SessionIF;
} // namespace vexil::session

namespace vexil::capiseam {

session::SessionFactories& factories();
session::SessionIF* currentSession();
short patientSelectedFlag();
// Back to the state right after loading: the current session deleted (without unselecting it), the
// factory table emptied, call logging off, patient flag 0. Initialisation itself lives in Env.
void resetFrontEnd();

} // namespace vexil::capiseam
