#pragma once
// The command set of the older control-box links. Results are the library's result codes (1 =
// VEXIL_OK); operations that copy into a caller's buffer take its size and never write beyond it.
// Unlike the current links these report no code of their own for a lost link: the device reports
// 32 for every link.
namespace vexil::vhc::orig {

class VhcComm {
public:
    virtual int initSession(const char* host, unsigned timeoutMs) = 0;
    virtual int closeSession() = 0;
    virtual int sensorCmd(int cmd, int* reply) = 0;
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
    // Whether bytes the box pushed unasked wait on the data channel, without waiting for any.
    virtual bool dataArrived() { return false; }
    virtual int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) = 0;
    virtual int closeImageTransferPipeLine() = 0;
    // 64 line commands over the socket, 48 USB serial, 32 XML-RPC.
    virtual int whichProtocol() = 0;
    // The session is open as far as this side knows.
    virtual bool linkUp() const { return true; }
    virtual ~VhcComm() = default;
    virtual int setMsg(int, const char*) { return 43; }
    virtual int readMsg(int, char*, short* result)
    {
        if (result)
            *result = 43;
        return -1;
    }
};

} // namespace vexil::vhc::orig
