// Text replies of the X-ray unit ("gats", "comm", "dtyp", "conn"-free enquiries), the "plog" header loop
// and the workstation configuration lines. A socket pair stands in for the unit.
#include "core/logBase.h"
#include "utils/strings.h"
#include "xray/orvex/imagingConfig.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/orvexCom.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

short exchange(int which, const std::string& reply)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    vexil::xray::orvex::OrvexCom com;
    com.setLogger(vexil::LogMock::get());
    com.setRetryCnt(0);
    com.setReplyTime(20);
    com.setConnectedSocket(sv[0], vexil::tcp::Url("unit", 1));
    // The whole reply is queued before the command; a small socket buffer is enough for the cap below.
    if (::send(sv[1], reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        ::close(sv[1]);
        return 0;
    }
    ::shutdown(sv[1], SHUT_WR);
    short rc = 0;
    switch (which) {
    case 0: {
        int st = 0, err = 0;
        rc = com.getAndTellStatus(2, st, err);
        break;
    }
    case 1: {
        vexil::xray::orvex::ComMode m = 0;
        rc = com.getComMode(m);
        break;
    }
    case 2: {
        vexil::xray::orvex::ImagingConfig c;
        rc = com.getImagingConfig(c);
        const int pair = c.getImaginingPair();
        if (pair < 1 || pair > 8)
            __builtin_trap();
        break;
    }
    default: {
        std::string log;
        rc = com.getOrvexLog(log);
        break;
    }
    }
    ::close(sv[1]);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    exchange(data[0] % 4, reply);

    // Configuration lines as token lists.
    std::vector<std::string> tokens;
    bool first = false;
    vexil::utils::splitKeepDelims(reply, " ;:=/\t", tokens, first);
    for (auto& t : tokens)
        vexil::utils::trim(t);
    std::string name, pw;
    vexil::tcp::Url unit, sensor;
    vexil::xray::orvex::Orvex::analyzeConfigLine(tokens, name, unit, sensor, pw);
    return 0;
}
