#pragma once
// The intraoral sensor behind its Ethernet box, as a legacy device session. So far it runs as a demo
// device only (a sample image played back); the box link comes with the live device.
#include <cstdint>

#include "legacy/vhdev/VhDev.h"

namespace vexil {

class CVhWenda2eth : public CVhDevice {
public:
    CVhWenda2eth();
    ~CVhWenda2eth() override;

    void initializeDevice() override;
    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short unselectDev() override;
    short initGrabbing(session::GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short finishGrabbing() override;
    const char* reprcFileTag() const override;
    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    short getReadyRequest(short* request) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short exposureEnabled(short enabled) override;
    short exposureDone(short* done) override;
    short ConfigureCalibration(short mode, short calibration) override;

protected:
    // Name, kind and the six modes (three sensor sizes binned, then at full resolution).
    void InitializeTables();

    int32_t m_imagePackets;
    int64_t m_serial;
    bool m_unpackerReady;
    int32_t m_binning;
    int32_t m_boxMode;
    double m_dap;
    int32_t m_exposuresLeft;
    int16_t m_status;
    uint8_t m_grabState;
};

class CVhWenda2EthFactory : public VhDeviceFactory {
public:
    void init() override;
    void prepareInquire() override;
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override;
};

} // namespace vexil
