#pragma once
// Small helpers shared by the device links: transport errors as result codes, workstation
// matching of device configuration lines, short time texts and the older temporary image names.
#include <string>

namespace vexil::utils {

// vexil::tcp::Err to the result codes of the X-ray unit link (401-408), the flat-panel link
// (701-708) and the reconstruction link (901-908); values without a mapping give fallback.
short tcpErrToVexilXray(int err, short fallback);
short tcpErrToVexilSensor(int err, short fallback);
short tcpErrToVexilReco(int err, short fallback);

// The trimmed value of the environment variable named by ENVIRONMENTAL/EnvNameForTerminalId, or "".
std::string getTerminalName();
// True when lineHost names this workstation (any non-empty name, or "localhost"; case ignored).
bool isMyConfigLine(const char* lineHost, const std::string& clientName, const std::string& hostName,
                    const std::string& terminalName);
bool isMyConfigLine(const char* lineHost, const std::string& clientName, const std::string& hostName);

// Local time as MMDDhhmmss into buf; null (logged) when it cannot be written whole.
char* makeShortTimeStr(char* buf, int size);
// Processor-clock ticks (1,000,000 per second) to milliseconds.
double diffClockMs(int start, int end);

// <time>_<kV>kV_<mA>mA_[<ms>ms_]<name>.<ext>, negative kV or mA as "x", ms only when >= 0. timeStr
// null means now. Null (logged) when the name does not fit in buf.
char* makeTempImageName(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms, char* buf,
                        int size);
// The images directory followed by makeTempImageName's name. Null, out untouched, when there is no
// images directory or the name or the whole path does not fit.
char* makeAbsFileNameForImagedir(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms,
                                 char* out, int outSize);
// The same into a string; emptied when no name can be made.
char* makeAbsFileNameForImagedir(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms,
                                 std::string& out);

} // namespace vexil::utils
