#pragma once
// The live cephalometric flat-panel session: it takes over the unit link the ceph factory connected and
// reserved, checks the sensor again on selection, runs one capture through its GrabSession, reports
// the capture's state as the host's device status and hands out the calibrated or processed image,
// raw frames and the final image. A second capture needs a new session (the host selects again).
//
// Ending a capture: finishGrabbing asks the capture to cancel (refused with 112 from the exposure on:
// the host polls on and finishes again) and joins it; a capture that has not ended 1.5 s after an
// accepted cancel (a device that stopped answering) is stopped as unselection stops it. Unselection and
// destruction never wait for a refused cancel: they stop the capture at once (GrabSession::stop) and
// join it.
#include <string>

#include "session/orvexquarn/grabSession.h"
#include "session/orvexquarn/orvexQuarnSessionBase.h"
#include "tcp/tcpClient.h"

namespace vexil::session::orvexquarn {

class OrvexQuarnSession : public OrvexQuarnSessionBase {
public:
    // Adopts the unit link; a new panel object.
    explicit OrvexQuarnSession(xray::orvex::Orvex* orvex);
    // A new unit link to address with password, and a new panel object.
    OrvexQuarnSession(const tcp::Url& address, const std::string& password);
    // Stops and joins a capture still running, as unselectDev does.
    ~OrvexQuarnSession() override;

    // Capture options first (GrabSession::setConfigOption), then the base's parameters.
    short setD(int tag, double value) override;
    // 50101: the text goes to the unit as it is (100 when empty); other tags are capture options.
    short setS(int tag, const wchar_t* text, int length) override;
    // The unit link connected, reserved and read (unless the factory did it) and the ceph sensor
    // checked: 1, 117 for the 3D sensor, 28 for any other sensor, or the failing step's code.
    short selectDev() override;
    // Stops a running capture at once and joins it; 1.
    short unselectDev() override;
    // Always 2176 x 1792, 139 um, 16 bits, flag 0.
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes, int& yRes,
                       int& bpp, int& sixth) override;
    // Grab type 2 processes (calibration, exposure quality, reprocess files, preprocessing); 1 and 3
    // pass the raw exposed frame on. Other types 39; a second capture 101.
    short initGrabbing(GrabType type, bool flag) override;
    bool isCaptureUnderWay() const override;
    short getFrame(int frameIdx, int width, int height, unsigned short* buffer, int& highestIdx) override;
    // 7 before the exposure, 8 while it and the processing run; at the end the capture's code, the
    // one finishGrabbing returns (1 only for a capture that gave its image). progress: the frame width
    // once an image is ready, else 0.
    short getDeviceStatus(short* progress) override;
    // The processed image when ready, else the calibrated one; neither: the buffer zeroed and 1. After
    // a failed capture 24.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    // Cancels where the capture allows it (112 otherwise, nothing joined), joins, and returns the
    // capture's code: 111 for a cancel, the failure's code (116 when none was recorded) for an abort.
    short finishGrabbing() override;
    short saveImage(const char* fileName, short* value, short format) override;
    bool isReprcType() const override;

    GrabSession& grabSession() { return m_grabSession; }

private:
    // The capture's code: its recorded error, or for an END without one 111 (cancelled) or 116
    // (aborted).
    short captureResult() const;
    // The capture has ended without its image.
    bool isFailed() const;
    // GrabSession::cancel, then join: 1, or 112 when the capture refused (not joined).
    short cancelAndJoin();
    // GrabSession::stop, then join.
    void stopAndJoin();

    GrabSession m_grabSession;
};

} // namespace vexil::session::orvexquarn
