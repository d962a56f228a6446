#pragma once
// Firmware upload into the cephalometric flat panel. Construction starts the connection phase on a
// thread of the session (unit, sensor address, sensor, both devices' information); once the state reads
// 7 the host calls uploadFile, which runs the upload phase on a new thread: the file in 1460-byte
// chunks, the panel's flash report, a power cycle through the unit, the wait for the restart, the
// reconnection and the new version. The host follows both through getDeviceStatus: state x 256 +
// percent, and the failure code in the failed states 8 and 16.
//
// Stopping (unselection, destruction): the links are closed and every wait ends at once, except for an
// upload that has started: it may send the rest of the bytes it announced and have the flash report
// (a cut transfer would leave partial firmware in the panel) for a second; the restart is then skipped
// and the unit released. A panel that does not end the upload within that time (stopped, silent) has
// it cut (ERR), so that it never holds the host.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "session/orvexquarn/orvexQuarnSessionBase.h"
#include "tcp/tcpClient.h"

namespace vexil::utils {
class OwnedThread;
}

namespace vexil::session::orvexquarn {

enum UpgraderState : int {
    UPG_CONSTRUCTED = 1,
    UPG_CONNECTING_UNIT = 2,
    UPG_ASKING_SENSOR_ADDRESS = 3,
    UPG_CONNECTING_SENSOR = 4,
    UPG_READING_SENSOR = 5,
    UPG_READING_UNIT = 6,
    UPG_READY = 7,
    UPG_CONNECT_FAILED = 8,
    UPG_UPLOADING = 9,
    UPG_VERIFYING = 10,
    UPG_VERIFIED = 11,
    UPG_RESTARTING = 12,
    UPG_RECONNECTING = 13,
    UPG_READING_NEW_INFO = 14,
    UPG_DONE = 15,
    UPG_FAILED = 16,
};

class OrvexQuarnUpgrader : public OrvexQuarnSessionBase {
public:
    // Bytes per chunk of the upload.
    static constexpr int CHUNK_BYTES = 1460;

    // address: the unit's "host:port" (VhException "Failed to parse orvex address: %s." otherwise);
    // the second text is not used. Starts the connection phase.
    OrvexQuarnUpgrader(const std::string& address, const std::string& unused);
    // Ends the session as unselectDev does.
    ~OrvexQuarnUpgrader() override;

    // Pause after each chunk (the factory sets [QUARN] upgradeChunkIntervalMs).
    void setChunkIntervalMs(int ms);
    // From state 7 only, once (else 19); path null: 39. Starts the upload phase.
    short uploadFile(const char* path, int unused) override;
    // status: state x 256 + percent of the current phase. The failure code in states 8 and 16, else 1.
    short getDeviceStatus(short* status) override;
    // Closes both links (an upload under way first gets a second to end: see above) and joins the thread;
    // 1.
    short unselectDev() override;
    bool isReprcType() const override;

    UpgraderState getState() const;
    short getError() const;

private:
    void connectionPhase();
    void uploadPhase();
    // Steps of the upload phase: 1 the panel reported its firmware verified, 0 it did not, -1 the
    // phase ended before the report (state 16 set).
    int upload();
    // Power cycle, restart wait, reconnection and the new version: whether all went well.
    bool restartSensor();
    short connectSensor(int retryCount, int retryDelayMs);
    void setState(UpgraderState state);
    void setProgress(double progress);
    void addProgress(double delta);
    void fail(UpgraderState state, short error);
    bool isStopRequested() const;
    // false at once, or as soon as a stop is requested.
    bool pause(int ms);
    // With m_mutex held: the word getDeviceStatus gives, and its report to a test's observer after
    // every change of the state or the progress.
    short statusWord_() const;
    void statusChanged_();

    mutable std::mutex m_mutex;
    std::condition_variable m_stopCv; // with m_mutex
    UpgraderState m_state = UPG_CONSTRUCTED;
    tcp::Url m_unitUrl;
    tcp::Url m_sensorUrl;
    std::string m_filePath;
    std::unique_ptr<utils::OwnedThread> m_thread;
    short m_error = 1;
    double m_progress = 0.0;
    short m_lastWord = -1; // under m_mutex: the last word reported
    int m_chunkIntervalMs = 1;
    bool m_stop = false;      // under m_mutex
    bool m_uploading = false; // under m_mutex: bytes announced and not yet reported
};

} // namespace vexil::session::orvexquarn
