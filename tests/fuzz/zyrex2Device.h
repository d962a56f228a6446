#pragma once
// A line-sensor device for targets that drive one of its file readers alone: the device calls answer
// fixed codes (not available, cannot set, done) and touch nothing.
#include "legacy/vhdev/VhZyrex2.h"

namespace fuzz {

class Zyrex2Device : public vexil::CVhZyrex2 {
public:
    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short selectDev() override { return 1; }
    short unselectDev() override { return 1; }
    short initGrabbing(vexil::session::GrabType, bool) override { return 1; }
    short getDeviceStatus(short*) override { return 1; }
    short finishGrabbing() override { return 1; }
    const char* reprcFileTag() const override { return "FUZZ"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short*) override { return 12; }
    short getReadyRequest(short*) override { return 1; }
    short ConfigureCalibration(short, short) override { return 1; }
    short remove_borders_from_image(short*, short*) override { return 1; }
    bool isceph() const override { return m_ceph; }
    void dumpEEPROMBadRows() override {}
    void addEEPROMBadRows() override {}

protected:
    bool m_ceph = false;
};

} // namespace fuzz
