#pragma once
// The older unit's panoramic and cephalometric heads, and the factories that find them in this
// workstation's "LanvikEthernetConfig.txt". The panoramic head cuts and joins the exposed column
// ranges of its programs (the program layouts) before the image is finished.
#include "legacy/vhdev/VhLanvikZyrex2eth.h"

namespace vexil {

class CVhLanvikZyrex2Paneth : public CVhLanvikZyrex2eth {
public:
    CVhLanvikZyrex2Paneth();
    ~CVhLanvikZyrex2Paneth() override;

    short getS(int tag, wchar_t* text, int bytes) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short setParams(VexilParam* records, long count) override;
    // Demo mode: 1 and no record; otherwise the string area is cleared before it is filled.
    short getParams(long tag, VexilParam* records, char* strings, long recordBytes, long stringBytes,
                    long* filled) override;
    short selectDev() override;
    const char* reprcFileTag() const override;
    short remove_borders_from_image(short* width, short* height) override;
    void calibrate() override;
    void addEEPROMBadRows() override;
    void post_push_column_to_image(unsigned short* column, int k) override;
    void post_calibrate(unsigned short* image, int& width, long& height) override;
    double calcDAP() override;
    void calc_sizes() override;
    void InitializeTables() override;

    // The program layout of the received columns in the temporary image (m_col_counter becomes the
    // number of columns placed); false for a program without one.
    bool placeProgramLayout();

protected:
    short headGetD(int tag, double* value) override;
    short headGetParams(long tag, ParamSink& sink, bool baseFilled) override;
    void headGetSetParams(short operation, short* table) override;

private:
    // Columns [srcX, srcX + len) of the working raw image to column dstX of the temporary image.
    void copySegment(int64_t srcX, int64_t len, int64_t dstX);
    void cutLayout(const int (*segs)[2], int count);
    void cropLayout();
    void copyTmpToRaw();
};

class CVhLanvikZyrex2Cepheth : public CVhLanvikZyrex2eth {
public:
    CVhLanvikZyrex2Cepheth();
    ~CVhLanvikZyrex2Cepheth() override;

    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short setParams(VexilParam* records, long count) override;
    short selectDev() override;
    short unselectDev() override;
    const char* reprcFileTag() const override;
    short remove_borders_from_image(short* width, short* height) override;
    void calibrate() override;
    void addEEPROMBadRows() override;
    void post_push_column_to_image(unsigned short* column, int k) override;
    void post_calibrate(unsigned short* image, int& width, long& height) override;
    double calcDAP() override;
    void InitializeTables() override;

protected:
    short headGetD(int tag, double* value) override;
    short headGetParams(long tag, ParamSink& sink, bool baseFilled) override;
    void headGetSetParams(short operation, short* table) override;
};

// Both heads are found alike: the device of this workstation's configuration line, when there is one.
class CVhLanvikZyrex2HeadFactory : public VhDeviceFactory {
public:
    ~CVhLanvikZyrex2HeadFactory() override;
    void init() override;
    void prepareInquire() override;
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override;

protected:
    virtual CVhLanvikZyrex2eth* newHead() const = 0;
    // The head's name in the log.
    virtual const char* headName() const = 0;
};

class CVhLanvikZyrex2PanEthFactory : public CVhLanvikZyrex2HeadFactory {
protected:
    CVhLanvikZyrex2eth* newHead() const override;
    const char* headName() const override;
};

class CVhLanvikZyrex2CephEthFactory : public CVhLanvikZyrex2HeadFactory {
protected:
    CVhLanvikZyrex2eth* newHead() const override;
    const char* headName() const override;
};

} // namespace vexil
