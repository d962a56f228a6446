/*
 * Adapts a link class to the VhcComm interface. Each virtual call goes straight to the wrapped
 * link with its arguments unchanged, and that link's result comes back as it is, so result codes,
 * time-outs and buffer limits are those of the wrapped link. Nothing is locked, cached or logged
 * on the way.
 */
#pragma once
// The older USB serial and XML-RPC links speak the current links' protocols unchanged: they hand
// every operation to a current link of the same kind, which they own.
#include "vhc/orig/OrigVhcComm.h"

#include <utility>

namespace vexil::vhc::orig::detail {

// Current need not derive from VhcComm; it only has to offer operations that accept these
// arguments.
template <class Current>
class CommForward : public VhcComm {
public:
    // Without arguments this is the default constructor that the derived classes rely on; with a
    // stream maker, VhcCommUSB passes it on to the link as an rvalue.
    template <class... Args>
    explicit CommForward(Args&&... args) : m_link(std::forward<Args>(args)...)
    {
    }

    int initSession(const char* host, unsigned timeoutMs) override { return m_link.initSession(host, timeoutMs); }
    int closeSession() override { return m_link.closeSession(); }
    int sensorCmd(int cmd, int* reply) override { return m_link.sensorCmd(cmd, reply); }
    int setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag) override
    {
        return m_link.setParameters(p1, p2, p3, p4, p5, darkFlag);
    }
    int setReady() override { return m_link.setReady(); }
    int startImaging() override { return m_link.startImaging(); }
    int breakImaging() override { return m_link.breakImaging(); }
    int getGainMap(unsigned short* buffer, unsigned count) override { return m_link.getGainMap(buffer, count); }
    int getVersion(char* text, unsigned size) override { return m_link.getVersion(text, size); }
    int getStatus(int& status) override { return m_link.getStatus(status); }
    int getMetaCal(char* text, unsigned size) override { return m_link.getMetaCal(text, size); }
    int getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size) override
    {
        return m_link.getSensorParams(type, width, height, text, size);
    }
    int getFPGAVersion(char* text, unsigned size) override { return m_link.getFPGAVersion(text, size); }
    int getImagingParams(int* first, unsigned* second) override { return m_link.getImagingParams(first, second); }
    // VhcComm has a body for this one that answers 43. If this override were dropped the class
    // would still compile, but the link would no longer be asked.
    int setNewReg(short reg, short value) override { return m_link.setNewReg(reg, value); }
    int initImageTransferPipeLine() override { return m_link.initImageTransferPipeLine(); }
    int handShake(const char* expected, int length) override { return m_link.handShake(expected, length); }
    int checkIfDataToReceive(bool* pending) override { return m_link.checkIfDataToReceive(pending); }
    // The base version answers false without looking at the link, so this override matters as
    // well.
    bool dataArrived() override { return m_link.dataArrived(); }
    int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) override
    {
        return m_link.receiveBulkData(buffer, length, received, timeoutMs);
    }
    int closeImageTransferPipeLine() override { return m_link.closeImageTransferPipeLine(); }
    int whichProtocol() override { return m_link.whichProtocol(); }
    bool linkUp() const override { return m_link.linkUp(); }
    // setMsg and readMsg also have base versions, which answer 43 and -1.
    int setMsg(int kind, const char* text) override { return m_link.setMsg(kind, text); }
    int readMsg(int kind, char* text, short* result) override { return m_link.readMsg(kind, text, result); }

    // The reference is valid only as long as this object lives.
    Current& link() { return m_link; }

private:
    Current m_link;
};

} // namespace vexil::vhc::orig::detail
