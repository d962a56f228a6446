#pragma once
// The control box's command set as XML-RPC calls to the box's web server (xmlrpc-c over libcurl),
// with the image data on a plain TCP connection to the box. The calls of one instance must not
// overlap; the data channel is used by another thread meanwhile and shares nothing with them but the
// host. Every call is bounded (10 s) and ends at once when the calling thread's stop request is
// raised.
#include "vhc/VhcComm.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace vexil::vhc {

class VhcCommXMLRPC : public VhcComm {
public:
    static constexpr int HTTP_PORT = 80;
    static constexpr int DATA_PORT = 39002;
    static constexpr unsigned TEXT_MAX = 100;
    static constexpr unsigned METACAL_MAX = 1000;
    static constexpr unsigned CALL_LIMIT_MS = 10000;
    // The data channel's greeting wait (scaled like the fixed waits in tests).
    static constexpr int GREETING_LIMIT_MS = 5000;
    // One wait for data on the data channel.
    static constexpr int DATA_WAIT_MS = 900;
    static constexpr unsigned RECONNECT_WAIT_MS = 5000;
    static constexpr int URL_SIZE = 1000;

    // The ports are the box's fixed 80 and 39002 unless a test has moved them
    // (VhcCommXMLRPCTestSeam.h).
    VhcCommXMLRPC();
    ~VhcCommXMLRPC() override;
    VhcCommXMLRPC(const VhcCommXMLRPC&) = delete;
    VhcCommXMLRPC& operator=(const VhcCommXMLRPC&) = delete;

    int initSession(const char* host, unsigned timeoutMs) override;
    int closeSession() override;
    int sensorCmd(int cmd, int* reply) override;
    int setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag) override;
    int setReady() override;
    int startImaging() override;
    int breakImaging() override;
    int getGainMap(unsigned short* buffer, unsigned count) override;
    int getVersion(char* text, unsigned size) override;
    int getStatus(int& status) override;
    int getMetaCal(char* text, unsigned size) override;
    int getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size) override;
    int getFPGAVersion(char* text, unsigned size) override;
    int getImagingParams(int* first, unsigned* second) override;
    int initImageTransferPipeLine() override;
    int handShake(const char* expected, int length) override;
    int checkIfDataToReceive(bool* pending) override;
    bool dataArrived() override;
    int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) override;
    int closeImageTransferPipeLine() override;
    int whichProtocol() override;
    int getNoConnectionErrCode() const override;
    bool linkUp() const override;

    // Logs the last call's fault: its code, then its text in double quotes.
    void printXMLRPCfault();
    // One wait of at most 0.9 s for the socket to become readable or fail: above 0 when it did, 0
    // on time-out, negative on failure or a stop request.
    int DataWaiting(int socket);

    const char* url() const { return mUrl; }
    const char* host() const { return mHost; }
    int useStartImaging() const { return mUseStartImaging; }
    int dataSocket() const { return mDataSocket; }
    int rpcPort() const { return mRpcPort; }
    int dataPort() const { return mDataPort; }

protected:
    // Test hook: takes fd as the data connection.
    void setDataSocket(int fd);

private:
    struct Rpc;
    // One call: true when it went through; otherwise the fault is in the environment.
    bool call(const char* method, void** result, const char* format, ...);
    void releaseResult(void* result);
    // call() with one int argument; a fault is logged for func (failLog, then the fault itself).
    bool callLogged(const char* func, const char* method, int arg, void** result, const char* failLog);
    // Converts and releases a call's result with convert(env, value): 1, or 37 with the failure logged
    // for func (failLog unless null, then the fault).
    template <typename Convert>
    int decompose(const char* func, void* result, const char* failLog, Convert convert);
    // closeSession, then initSession with the stored host and a 5000 ms wait.
    int reconnect();
    void closeDataSocket();

    char mUrl[URL_SIZE];
    char mHost[URL_SIZE];
    std::unique_ptr<Rpc> mRpc;
    bool mClientSetUp;
    int mUseStartImaging;
    std::atomic<int> mDataSocket;
    int mRpcPort;
    int mDataPort;
    // The sensor's image as the line protocol sees it: its size, its FPGA version (above 143 the
    // columns come one after the other) and whether the next data is an image.
    unsigned short mImageWidth = 0;
    unsigned short mImageHeight = 0;
    unsigned short mFpgaVersion = 0;
    bool mImageExpected = false;
    std::unique_ptr<char[]> mColumns;
    std::size_t mColumnsGot = 0;
};

} // namespace vexil::vhc
