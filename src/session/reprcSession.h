#pragma once
// Fallback reprocess session: serves a stored raw file that no factory claims, through the legacy
// image processing.
#include <memory>

#include "session/sessionIF.h"

namespace vexil::session {

// What the fallback session needs of the legacy image processing.
class ReprcImageProcess {
public:
    virtual ~ReprcImageProcess() = default;
    virtual short getD(int tag, double* value) = 0;
    virtual short getS(int tag, wchar_t* buffer, int length) = 0;
    virtual short reProcessImage(const char* rawFileName, const char* processedFileName, short* value,
                                 short format) = 0;
};

// The library's legacy image processing behind ReprcImageProcess.
std::unique_ptr<ReprcImageProcess> makeReprcImageProcess();

class ReprcSession : public SessionIF {
public:
    ReprcSession();
    explicit ReprcSession(std::unique_ptr<ReprcImageProcess> processor);
    ~ReprcSession() override;

    int sessionId() const override;
    const char* name() const override;
    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short unselectDev() override;
    // quality is not used.
    short preprocess(const char* rawFileName, const char* processedFileName, int format, int quality,
                     int& value) override;
    const char* reprcFileTag() const override;

private:
    std::unique_ptr<ReprcImageProcess> m_processor;
};

} // namespace vexil::session
