/*
 * Serves a stored raw image through the legacy image processing. The session owns one processor
 * for its whole life: preprocess runs a file through it, and getD and getS put their questions to
 * that same object, so they belong after preprocess. The remaining device calls keep the SessionIF
 * defaults.
 */
#include "session/reprcSession.h"

#include "core/VhException.h"
#include "legacy/imageprocess/ImageProcess.h"

namespace vexil::session {

namespace {
// One reprocessing of the legacy image processing; the queries answer for its image.
class LegacyImageProcess : public ReprcImageProcess {
public:
    short getD(int tag, double* value) override { return m_process.getD(tag, value); }
    short getS(int tag, wchar_t* buffer, int length) override { return m_process.getS(tag, buffer, length); }
    short reProcessImage(const char* rawFileName, const char* processedFileName, short* value, short format) override
    {
        return m_process.reProcessImage(rawFileName, processedFileName, value, format);
    }

private:
    ImageProcess m_process;
};
} // namespace

std::unique_ptr<ReprcImageProcess> makeReprcImageProcess()
{
    return std::make_unique<LegacyImageProcess>();
}

ReprcSession::ReprcSession() : m_processor(makeReprcImageProcess()) {}

ReprcSession::ReprcSession(std::unique_ptr<ReprcImageProcess> processor) : m_processor(std::move(processor))
{
    // Tests the member and not the parameter, because the move has already emptied the parameter.
    if (!m_processor)
        throw VH_EXCEPTION("No image processor.");
}

ReprcSession::~ReprcSession() = default;

// No entry of idName has the number -1, so the inherited name would be "?"; that is why name is
// overridden too.
int ReprcSession::sessionId() const { return -1; }
const char* ReprcSession::name() const { return "Reprocess image"; }
short ReprcSession::getD(int tag, double* value) { return m_processor->getD(tag, value); }
short ReprcSession::getS(int tag, wchar_t* buffer, int length) { return m_processor->getS(tag, buffer, length); }
// There is no capture or thread to stop here, so this succeeds where the default would answer "not
// available".
short ReprcSession::unselectDev() { return VEXIL_OK; }

short ReprcSession::preprocess(const char* rawFileName, const char* processedFileName, int format, int,
                               int& value)
{
    // The processor writes a short while the caller passes an int, so a local carries the result
    // across. It starts at 0 and is copied out on failure as well, so value is always set.
    short result = 0;
    const short rc = m_processor->reProcessImage(rawFileName, processedFileName, &result,
                                                 static_cast<short>(format));
    value = result;
    return rc;
}

const char* ReprcSession::reprcFileTag() const { return "?"; }

} // namespace vexil::session
