#pragma once
// The current unit's panoramic and cephalometric heads as legacy device sessions: the device
// description and mode tables of each sensor generation, the head number, the calibration-file
// names, the calibration after each capture, the crop for saving and (ceph) the live preview of each
// received column. The unit's session factories construct them; the two legacy factories below are
// kept for the device-type table but never used by the front end's own table.
//
// Both stop their grab thread in their own destructor: the thread calls their overrides.
#include "legacy/vhdev/VhOrvexZyrex2eth.h"

namespace vexil {

class CVhOrvexZyrex2Paneth : public CVhOrvexZyrex2eth {
public:
    CVhOrvexZyrex2Paneth();
    ~CVhOrvexZyrex2Paneth() override;

    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short selectDev() override;
    const char* reprcFileTag() const override { return "PAN"; }
    short getParams(long request, VexilParam* records, char* strings, long maxRecords, long maxStrings,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    // Crops the exposed columns into the save copy: 0, -1 (not cropped) or -2 (range outside).
    short remove_borders_from_image(short* width, short* height) override;
    void calibrate() override;
    void dumpEEPROMBadRows() override;
    void addEEPROMBadRows() override;
    using CVhOrvexZyrex2eth::PartialCalibrate;
    int PartialCalibrate(int from, int to) override;
    int getOverriddenResolutionMode() const override;
    void calc_sizes() override;
    void InitializeTables() override;
};

class CVhOrvexZyrex2Cepheth : public CVhOrvexZyrex2eth {
public:
    CVhOrvexZyrex2Cepheth();
    ~CVhOrvexZyrex2Cepheth() override;

    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short selectDev() override;
    short unselectDev() override;
    const char* reprcFileTag() const override { return "CEPH"; }
    short getParams(long request, VexilParam* records, char* strings, long maxRecords, long maxStrings,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    // Copies the exposed window into the save copy: 0, or -1 without columns.
    short remove_borders_from_image(short* width, short* height) override;
    bool isceph() const override { return true; }
    void copy_preview_col(int x, int* done) override;
    void calibrate() override;
    void dumpEEPROMBadRows() override;
    void addEEPROMBadRows() override;
    // The whole image is calibrated whatever range is given.
    using CVhOrvexZyrex2eth::PartialCalibrate;
    int PartialCalibrate(int from, int to) override;
    int getOverriddenResolutionMode() const override;
    void calc_sizes() override;
    void InitializeTables() override;
};

class CVhOrvexZyrex2PanEthFactory : public VhDeviceFactory {
public:
    void init() override {}
    void prepareInquire() override {}
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override { return 15; }
};

class SysOrvexZyrex2CephEthFactory : public VhDeviceFactory {
public:
    void init() override {}
    void prepareInquire() override {}
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override { return 15; }
};

} // namespace vexil
