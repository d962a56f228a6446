#pragma once
// Test-only redirection of the older link's socket: the port of the streams that VhcCommObj makes
// (the box's fixed 39002 otherwise), or the stream itself (an in-memory box for the fuzz targets).
#include "utils/guarded.h"

#include <functional>

namespace vexil::vhc::orig {
class VhcStream;
}

namespace vexil::vhc::orig::seam {

// 0 restores the asked port.
void setSocketPort(int port);
int socketPort(int asked);

// Null restores the socket stream.
using StreamMaker = std::function<Sptr<VhcStream>(const char* host, int port)>;
void setStreamMaker(StreamMaker maker);
// The stream VhcCommObj opens to host and port.
Sptr<VhcStream> makeSocketStream(const char* host, int port);

} // namespace vexil::vhc::orig::seam
