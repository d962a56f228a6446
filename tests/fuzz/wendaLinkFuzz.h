#pragma once
// The Ethernet box's command link (and the older unit's, built on it) on one end of a socket pair whose
// other end holds the peer's bytes and has ended its side, so that every read ends; its reply limit
// shortened for the whole run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzzSocket.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"

namespace fuzz {

template <class Loader>
class PairLink : public Loader {
public:
    bool attach(const uint8_t* data, std::size_t size)
    {
        this->m_socket = pairSending(data, size, m_peer);
        if (this->m_socket < 0)
            return false;
        this->m_waitUs = 1000;
        return true;
    }
    ~PairLink() override
    {
        this->closeSocket();
        if (m_peer >= 0)
            ::close(m_peer);
    }

private:
    int m_peer = -1;
};

// A reply limit of 200 ms instead of the link's own, set once.
inline void shortenWendaReplyLimit()
{
    static const bool once = [] {
        vexil::vhdev::WendaTiming t;
        t.replyLimitMs = 200;
        vexil::vhdev::seam::setWendaTiming(t);
        return true;
    }();
    (void)once;
}

} // namespace fuzz
