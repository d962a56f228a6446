#pragma once
// Base of the legacy device sessions: the part the C interface relies on (class-wide selection
// state, parameter kinds and the image-write lock around the copy-out of a finished image).
#include <mutex>

#include "session/sessionIF.h"

namespace vexil {

class CVhDevice : public session::SessionIF {
public:
    CVhDevice();
    ~CVhDevice() override;

    // Forgets the class-wide selected device and mode.
    static void InitStatic();
    // 0 numeric, 1 text, 2 no such legacy parameter.
    static short GetParamType(long tag);
    static int selectedDevIndex();
    static int selectedModeIndex();

    bool isV1session() const override;
    int sessionId() const override;

    // Held by the capture thread while it writes the image and by the front end while it copies it out.
    void lockWriteImage();
    void unlockWriteImage();

protected:
    static int m_nSelectedDevIndex;
    static int m_nSelectedModeIndex;

private:
    std::mutex m_imageMutex;
};

} // namespace vexil
