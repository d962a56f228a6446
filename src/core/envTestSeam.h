#pragma once
// Test-only redirection of the two fixed default directories of Env, so that tests of the path file,
// the main configuration and the log never touch the real defaults. Not part of the exported interface.
//
// Set the redirection before Env computes its paths, or call Env::resetPaths() (or Env::destroy())
// afterwards so that every cached directory is derived again.
#include <string>

namespace vexil::envseam {

// dir replaces "/Library/Preferences/VEXIL/" as given (it should end in '/'); empty restores it.
void setDefaultRootData(const std::string& dir);
// dir replaces "/Library/Logs/Varnholt/" as given; empty restores it.
void setDefaultLogs(const std::string& dir);
// Both back to the built-in values.
void reset();

// The values Env uses: the redirection when set, else the built-in default.
std::string defaultRootData();
std::string defaultLogs();

} // namespace vexil::envseam
