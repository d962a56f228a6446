#pragma once
// The one interface through which the C interface drives a device: one operation per export.
// Defaults answer "not available" so that a session overrides only what its device supports.
#include "core/Vexil.h"

namespace vexil::session {

// Capture kind handed to initGrabbing; the front end derives it from the host's argument 0, 1 or 2.
// What each kind captures is up to the session.
enum GrabType : int {
    GT_ARG0 = 1,
    GT_ARG1 = 2,
    GT_ARG2 = 3,
};

class SessionIF {
public:
    virtual ~SessionIF() = default;

    virtual int sessionId() const = 0;
    virtual const char* name() const;
    virtual bool isV1session() const;
    virtual void initializeDevice();

    virtual short getD(int tag, double* value);
    virtual short getS(int tag, wchar_t* buffer, int length);
    virtual short setD(int tag, double value);
    virtual short setS(int tag, const wchar_t* text, int length);

    virtual short selectDev();
    // Must stop any capture and join the session's threads before it returns 1.
    virtual short unselectDev();
    virtual short patientSelected(short selected);

    virtual short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes,
                               int& yRes, int& bpp, int& sixth);
    virtual short initGrabbing(GrabType type, bool flag);
    // A capture this session keeps running through a start it refused. The front end then leaves the
    // status, the finish and the images to the session; after any other failed start it answers them
    // itself, so that nothing of an earlier capture is handed out as the new one.
    virtual bool isCaptureUnderWay() const;
    virtual short getFrame(int frameIdx, int width, int height, unsigned short* buffer, int& highestIdx);
    virtual short getDeviceStatus(short* progress);
    virtual short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height);
    virtual short finishGrabbing();
    virtual short saveImage(const char* fileName, short* value, short format);
    virtual short preprocess(const char* rawFileName, const char* processedFileName, int format, int quality,
                             int& value);
    virtual short uploadFile(const char* fileName, int arg);
    virtual const char* reprcFileTag() const = 0;

    virtual short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                            long* count);
    virtual short setParams(VexilParam* records, long count);
    virtual short getSetParams(short operation, short* table30);

    virtual short hovlandDone();
    virtual short hovlandLayer(int index);
    virtual short hovlandMinMaxLayers(int& min, int& max);
    virtual short hovlandGetAFStatus(int& status);
    virtual short hovlandGetAFImage();
    virtual short hovlandGetTopographyInfo(int& width, int& height);
    virtual short hovlandGetTopography(double* buffer, int width, int height);

    virtual short saveImageSlice(const char* fileName, int format, int sliceIdx, int& first, int& second);
    virtual short getReadyRequest(short* request);
    virtual short programSensor(long a, long b, long c, long d, unsigned char e);
    virtual short exposureEnabled(short enabled);
    virtual short exposureDone(short* done);

    // Display name of a session kind; "?" for kinds without one.
    static const char* idName(int kind);
};

} // namespace vexil::session
