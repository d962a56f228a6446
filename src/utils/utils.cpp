/*
 * Translates TCP client errors into the library's codes for each link, decides whether a
 * configuration line is meant for this machine, and builds names for image files. The three
 * tcpErrToVexil functions differ just in the code table they hand to mapTcpErr(). For file names,
 * makeShortTimeStr() supplies the stamp, makeTempImageName() adds the exposure parts, and
 * makeAbsFileNameForImagedir() puts the images directory in front. A null pointer from one of
 * these steps is passed up as failure, so callers must test the result before using the buffer.
 */
#include "utils/utils.h"

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vexil::utils {

namespace {
// Codes of one link block, in the block's order: host name, address, connect, socket,
// disconnected, communication error.
struct LinkCodes {
    // All six have the same type, so two codes swapped in an initializer compile without
    // complaint; keep the tables below in exactly this order.
    short hostname, address, connect, socket, disconnected, comm;
};

// A time-out counts as a communication error, not as a failed connect. Codes without a case of
// their own give the caller's fallback.
short mapTcpErr(int err, short fallback, const LinkCodes& c)
{
    switch (err) {
    case tcp::OK: return VEXIL_OK;
    case tcp::CANNOT_RESOLVE_HOST_NAME: return c.hostname;
    case tcp::INVALID_URL:
    case tcp::INVALID_URL_NULL: return c.address;
    case tcp::CANNOT_CREATE_SOCKET: return c.socket;
    case tcp::CANNOT_CONNECT_TCP: return c.connect;
    case tcp::TIMEOUT: return c.comm;
    case tcp::DISCONNECTED:
    case tcp::IS_OFFLINE: return c.disconnected;
    default: return fallback;
    }
}

bool equalsNoCase(const char* a, const std::string& b) { return !b.empty() && strcasecmp(a, b.c_str()) == 0; }
} // namespace

short tcpErrToVexilXray(int err, short fallback)
{
    static const LinkCodes codes{VEXIL_XRAY_HOSTNAME_ERROR, VEXIL_XRAY_ADDRESS_ERROR, VEXIL_XRAY_CONNECT_ERROR,
                                 VEXIL_XRAY_SOCKET_ERROR,   VEXIL_XRAY_DISCONNECTED,  VEXIL_XRAY_COMM_ERROR};
    return mapTcpErr(err, fallback, codes);
}

short tcpErrToVexilSensor(int err, short fallback)
{
    static const LinkCodes codes{VEXIL_SENSOR_HOSTNAME_ERROR, VEXIL_SENSOR_ADDRESS_ERROR,
                                 VEXIL_SENSOR_CONNECT_ERROR,  VEXIL_SENSOR_SOCKET_ERROR,
                                 VEXIL_SENSOR_DISCONNECTED,   VEXIL_SENSOR_COMM_ERROR};
    return mapTcpErr(err, fallback, codes);
}

short tcpErrToVexilReco(int err, short fallback)
{
    static const LinkCodes codes{VEXIL_RECO_HOSTNAME_ERROR, VEXIL_RECO_ADDRESS_ERROR, VEXIL_RECO_CONNECT_ERROR,
                                 VEXIL_RECO_SOCKET_ERROR,   VEXIL_RECO_DISCONNECTED,  VEXIL_RECO_COMM_ERROR};
    return mapTcpErr(err, fallback, codes);
}

// The lookup has two steps: the configuration item holds the name of an environment variable, and
// that variable holds the terminal name. An unset or blank text at either step gives "", which
// isMyConfigLine() treats as matching nothing.
std::string getTerminalName()
{
    std::string varName = VexilIni::getItem(ini::env::ENV_TERMINAL_ID, 257);
    trim(varName);
    if (varName.empty())
        return std::string();
    const char* value = std::getenv(varName.c_str());
    if (!value)
        return std::string();
    std::string v(value);
    trim(v);
    return v;
}

bool isMyConfigLine(const char* lineHost, const std::string& clientName, const std::string& hostName,
                    const std::string& terminalName)
{
    // strcasecmp needs a valid pointer, so this test comes before the comparisons.
    if (!lineHost || !*lineHost)
        return false;
    // Any one match is enough, regardless of case; a line for "localhost" applies on every
    // machine.
    return equalsNoCase(lineHost, clientName) || equalsNoCase(lineHost, hostName) ||
           equalsNoCase(lineHost, terminalName) || strcasecmp(lineHost, "localhost") == 0;
}

bool isMyConfigLine(const char* lineHost, const std::string& clientName, const std::string& hostName)
{
    // Each call looks up the terminal name again; a caller testing many lines can fetch it once
    // and use the overload above.
    return isMyConfigLine(lineHost, clientName, hostName, getTerminalName());
}

// Needs 11 bytes, ten digits and the NUL: 5 March, 09:07:02 gives "0305090702". After a null
// result the buffer's content must not be used, as it may be unset or cut.
char* makeShortTimeStr(char* buf, int size)
{
    if (!buf || size <= 0) {
        VLOG(LS_ERR, "Failed to write a string, err: %d.", -1);
        return nullptr;
    }
    const std::time_t now = std::time(nullptr);
    std::tm t;
    // The _r form fills the local tm instead of a static one shared between threads.
    if (!localtime_r(&now, &t)) {
        VLOG(LS_ERR, "Failed to write a string, err: %d.", -1);
        return nullptr;
    }
    const int n = std::snprintf(buf, static_cast<size_t>(size), "%2.2d%2.2d%2.2d%2.2d%2.2d", t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
    // A cut time text would name the wrong file; treat it like a formatting error.
    if (n < 0 || n >= size) {
        VLOG(LS_ERR, "Failed to write a string, err: %d.", n);
        return nullptr;
    }
    return buf;
}

double diffClockMs(int start, int end)
{
    // Converting before subtracting avoids int overflow for distant values; 1000 to 4500 gives
    // 3.5.
    return (static_cast<double>(end) - static_cast<double>(start)) / 1000.0;
}

// Name "dark", ext "raw", time "0305090702", kV 70, mA -1 and ms 200 give
// "0305090702_70kV_xmA_200ms_dark.raw", which takes 35 bytes with the NUL. A negative kV or mA
// leaves an x as placeholder, whereas a negative ms drops its part.
char* makeTempImageName(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms, char* buf,
                        int size)
{
    if (!buf || size <= 0 || !name || !ext) {
        VLOG(LS_ERR, "Invalid arg, name: %p, ext: %p, buf: %p, size: %d.", static_cast<const void*>(name),
             static_cast<const void*>(ext), static_cast<void*>(buf), size);
        return nullptr;
    }
    int timeLen = 0;
    if (timeStr) {
        timeLen = static_cast<int>(std::strlen(timeStr));
        // The extra one is for the NUL, which the copy below includes.
        if (timeLen + 1 > size) {
            VLOG(LS_ERR, "Too long time string: %d.", timeLen);
            return nullptr;
        }
        std::memcpy(buf, timeStr, static_cast<size_t>(timeLen) + 1);
    } else {
        if (!makeShortTimeStr(buf, size)) {
            VLOG(LS_ERR, "Failed to make a time string.");
            return nullptr;
        }
        timeLen = static_cast<int>(std::strlen(buf));
    }

    int pos = timeLen;
    // Appends one part; false (buf terminated at the previous part) when it fails or does not fit.
    auto append = [&](int n) {
        if (n < 0) {
            buf[pos] = '\0';
            VLOG(LS_ERR, "Failed to write a string, err: %d.", n);
            return false;
        }
        // snprintf returns the length it wanted to write, so n equal to the remaining room already
        // means that the last character was lost to the NUL.
        if (n >= size - pos) {
            buf[pos] = '\0';
            VLOG(LS_ERR, "Too long time string: %d.", timeLen);
            return false;
        }
        pos += n;
        return true;
    };
    // Valid for the first part only, because append() moves pos; the later calls work out the
    // remaining room afresh.
    const size_t room = static_cast<size_t>(size - pos);
    if (!(kV < 0 ? append(std::snprintf(buf + pos, room, "_xkV_")) : append(std::snprintf(buf + pos, room, "_%dkV_", kV))))
        return nullptr;
    if (!(mA < 0 ? append(std::snprintf(buf + pos, static_cast<size_t>(size - pos), "xmA_"))
                 : append(std::snprintf(buf + pos, static_cast<size_t>(size - pos), "%dmA_", mA))))
        return nullptr;
    if (ms >= 0 && !append(std::snprintf(buf + pos, static_cast<size_t>(size - pos), "%dms_", ms)))
        return nullptr;
    if (!append(std::snprintf(buf + pos, static_cast<size_t>(size - pos), "%s.%s", name, ext)))
        return nullptr;
    return buf;
}

// On failure out is left as it was. A null name or ext is caught by makeTempImageName().
char* makeAbsFileNameForImagedir(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms,
                                 char* out, int outSize)
{
    if (!out || outSize <= 0)
        return nullptr;
    const std::string dir = VexilIni::getDirImages();
    if (dir.empty())
        return nullptr;
    // Limits the file name alone, to 99 characters; the directory's length counts only against
    // outSize.
    char fileName[100];
    if (!makeTempImageName(name, ext, timeStr, kV, mA, ms, fileName, sizeof fileName))
        return nullptr;
    // The two texts are joined as they are; no separator is inserted.
    const std::string path = dir + fileName;
    // A cut path would write somewhere else than meant.
    if (path.size() + 1 > static_cast<size_t>(outSize)) {
        VLOG(LS_ERR, "Too long path: %s.", path.c_str());
        return nullptr;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return out;
}

// Unlike the buffer form, this one empties out on failure, and the path length has no limit of its
// own. The returned pointer leads into out and is valid until that string is changed or destroyed.
char* makeAbsFileNameForImagedir(const char* name, const char* ext, const char* timeStr, int kV, int mA, int ms,
                                 std::string& out)
{
    const std::string dir = VexilIni::getDirImages();
    char fileName[100];
    if (dir.empty() || !makeTempImageName(name, ext, timeStr, kV, mA, ms, fileName, sizeof fileName)) {
        out.clear();
        return nullptr;
    }
    out = dir + fileName;
    return &out[0];
}

} // namespace vexil::utils
