#include "session/reprcSession.h"

#include "core/LogFile.h"
#include "core/VhException.h"

namespace vexil::session {

namespace {
// Answers until the legacy image processing is part of the library.
class UnavailableImageProcess : public ReprcImageProcess {
public:
    short getD(int, double*) override { return VEXIL_VALUE_NOT_AVAILABLE; }
    short getS(int, wchar_t*, int) override { return VEXIL_VALUE_NOT_AVAILABLE; }
    short reProcessImage(const char*, const char*, short*, short) override
    {
        VLOG(LS_ERR, "Legacy image processing not available.");
        return VEXIL_NOT_AVAILABLE;
    }
};
} // namespace

std::unique_ptr<ReprcImageProcess> makeReprcImageProcess()
{
    return std::make_unique<UnavailableImageProcess>();
}

ReprcSession::ReprcSession() : m_processor(makeReprcImageProcess()) {}

ReprcSession::ReprcSession(std::unique_ptr<ReprcImageProcess> processor) : m_processor(std::move(processor))
{
    if (!m_processor)
        throw VH_EXCEPTION("No image processor.");
}

ReprcSession::~ReprcSession() = default;

int ReprcSession::sessionId() const { return -1; }
const char* ReprcSession::name() const { return "Reprocess image"; }
short ReprcSession::getD(int tag, double* value) { return m_processor->getD(tag, value); }
short ReprcSession::getS(int tag, wchar_t* buffer, int length) { return m_processor->getS(tag, buffer, length); }
short ReprcSession::unselectDev() { return VEXIL_OK; }

short ReprcSession::preprocess(const char* rawFileName, const char* processedFileName, int format, int,
                               int& value)
{
    short result = 0;
    const short rc = m_processor->reProcessImage(rawFileName, processedFileName, &result,
                                                 static_cast<short>(format));
    value = result;
    return rc;
}

const char* ReprcSession::reprcFileTag() const { return "?"; }

} // namespace vexil::session
