#pragma once
// The older link's command set as CR-terminated text lines over its own socket to the box (port
// 39002). The wire protocol is the current line protocol's; failures are logged at trace severity
// with the prefix "DALLOW ERROR:", and image data is acknowledged after every 109500 new bytes.
// One class-wide mutex serialises the exchanges; a bulk transfer holds it only until the box has
// acknowledged the request.
#include "utils/guarded.h"
#include "vhc/VhcLineLink.h"
#include "vhc/orig/OrigVhcComm.h"
#include "vhc/orig/OrigVhcStream.h"

#include <string>

namespace vexil::vhc::orig {

class VhcCommObj : public VhcLineLink<VhcComm, VhcStream> {
public:
    static constexpr int PORT = 39002;
    // Image data moves in reads of at most this many bytes and is acknowledged after ACK_STEP.
    static constexpr int BLOCK = 219000;
    static constexpr int ACK_STEP = 109500;

    // The argument is not used.
    explicit VhcCommObj(int);
    ~VhcCommObj() override;

    int receiveBulkData(char* buffer, int length, int* received, unsigned waitMs) override;

    // One reply line into reply(): its length; -2 for a maxLen below 8, -1 when the stream failed.
    int readLine(int maxLen, unsigned waitMs);
    // "DALLOW ERROR:" and the message, cut to the 81 characters of mErrorText, logged at trace.
    void logError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* errorText() const { return mErrorText; }

protected:
    Sptr<VhcStream> makeStream(const char* host) override;
    void vlogFailure(const char* func, const char* format, va_list args) override;
    std::string shownReply(int n) const override;

private:
    void ack(VhcStream& s, const char* name, int count);

    char mErrorText[82];
    int mAckedBytes;
};

} // namespace vexil::vhc::orig
