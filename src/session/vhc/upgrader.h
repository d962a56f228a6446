#pragma once
// Firmware upload into the intraoral sensor's USB control box. Construction starts the connection
// thread (the current box over its bulk endpoints, else an older box over its modem device); once
// the state reads 7 the host calls uploadFile, which runs the upload thread: the file to the box,
// the box's restart (a fixed 10 s), the reconnection and the new version. The host follows both
// through getDeviceStatus (state x 256 + percent; the failure code in the failed states 8 and 16)
// and fetches the upgrade log with getS(50201).
//
// Stopping (unselection, destruction): every wait ends at once, except for a transfer that has
// started: it sends the bytes it announced and waits for the box's answers (each read bounded), since
// a cut transfer would leave partial firmware in the box; the restart wait is then skipped.
#include <memory>
#include <mutex>
#include <string>

#include "core/LogFile.h"
#include "session/sessionIF.h"
#include "session/vhc/usbBox.h"
#include "tcp/tcpClient.h"
#include "utils/guarded.h"
#include "vhc/vhcSleep.h"

namespace vexil::utils {
class OwnedThread;
}

namespace vexil::session::vhc {

class Upgrader : public SessionIF, public ProgressFeedback {
public:
    enum State : int {
        CONNECTING = 1,
        CONNECTED = 7,
        CONNECT_FAILED = 8,
        UPLOADING = 9,
        DONE = 15,
        FAILED = 16,
    };

    struct Status {
        int state = CONNECTING;
        short errCode = 1;
        double progress = 0.0;
        std::string log;
    };

    // address: empty, or "host:port" (kept, not used: the box is reached over USB); anything else
    // gives state 8 with 39 at once. The second text is not used.
    Upgrader(const std::string& address, const std::string& unused);
    // Ends the threads as unselectDev does.
    ~Upgrader() override;

    int sessionId() const override;
    const char* reprcFileTag() const override;
    // Every tag: 0, 1.
    short getD(int tag, double* out) override;
    // 120 the box version (36 without a box), 500 empty, 50201 the pending upgrade log (taken when it
    // fits); 35 for a cut text, 116 for a null buffer.
    short getS(int tag, wchar_t* dst, int count) override;
    // Stops the waits (not a running transfer) and joins the thread; 1.
    short unselectDev() override;
    short getDeviceStatus(short* out) override;
    // From state 7 with a box only (else 19): starts the upload of file.
    short uploadFile(const char* file, int unused) override;
    virtual bool isReprcType() const;

    void setStatusInitStream() override;
    void setStatusInitOpen() override;
    void setStatusInitGetSensorInfo() override;
    void setStatusInitDone() override;
    void setUploadProgress(double fraction) override;

    Status status() const;

private:
    void initSession();
    void uploadFileThread();
    int runUpload();
    std::shared_ptr<Box> makeConnectedBox(const std::string& host);
    void setBox(std::shared_ptr<Box> b);
    std::shared_ptr<Box> currentBox() const;
    // The box's version after askBoxSwVersion, for the host.
    void noteVersion(const std::string& v);
    void setState(int state);
    void setProgress(double progress);
    void setErrCode(short code);
    void printLogEvent(LogSeverity sev, const std::string& message, const char* file, const char* func, int line);

    utils::Guarded<Status> status_;
    mutable std::mutex boxMutex;
    std::shared_ptr<Box> box;     // under boxMutex
    std::string boxVersion;       // under boxMutex
    tcp::Url url;
    std::string fileName;
    std::unique_ptr<utils::OwnedThread> thread;
    vexil::vhc::StopRequest stopRequest;
};

} // namespace vexil::session::vhc
