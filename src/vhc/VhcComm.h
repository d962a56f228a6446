#pragma once
// The control box's command set, whatever link carries it. Results are the library's result codes
// (1 = VEXIL_OK). Operations that copy into a caller's buffer take its size (bytes, or words for
// the gain map) and never write beyond it.
namespace vexil::vhc {

class VhcComm {
public:
    virtual int initSession(const char* host, unsigned timeoutMs) = 0;
    virtual int closeSession() = 0;
    // Sends a sensor command word; *reply gets the sensor's answer.
    virtual int sensorCmd(int cmd, int* reply) = 0;
    // The five auto-exposure values and the capture-dark-image flag.
    virtual int setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag) = 0;
    virtual int setReady() = 0;
    virtual int startImaging() = 0;
    virtual int breakImaging() = 0;
    virtual int getGainMap(unsigned short* buffer, unsigned count) = 0;
    virtual int getVersion(char* text, unsigned size) = 0;
    virtual int getStatus(int& status) = 0;
    virtual int getMetaCal(char* text, unsigned size) = 0;
    virtual int getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size) = 0;
    virtual int getFPGAVersion(char* text, unsigned size) = 0;
    virtual int getImagingParams(int* first, unsigned* second) = 0;
    virtual int setNewReg(short, short) { return 43; }
    virtual int initImageTransferPipeLine() = 0;
    virtual int handShake(const char* expected, int length) = 0;
    virtual int checkIfDataToReceive(bool* pending) = 0;
    // Whether bytes the box sent unasked wait on the data channel, without waiting for any: a box that
    // pushes its frame (XML-RPC) may start it before a status poll has seen the exposure.
    virtual bool dataArrived() { return false; }
    virtual int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) = 0;
    virtual int closeImageTransferPipeLine() = 0;
    // 64 line commands over a stream, 48 USB serial, 32 XML-RPC.
    virtual int whichProtocol() = 0;
    // The result code the device reports when the link is lost.
    virtual int getNoConnectionErrCode() const = 0;
    // The session is open as far as this side knows (a peer's close shows at the next exchange).
    virtual bool linkUp() const { return true; }
    virtual ~VhcComm() = default;
    // Text messages: 257 the sensor's register values, 514 the "RES_TIM" text.
    virtual int setMsg(int, const char*) { return 43; }
    virtual int readMsg(int, char*, short* result)
    {
        if (result)
            *result = 43;
        return -1;
    }
};

} // namespace vexil::vhc
