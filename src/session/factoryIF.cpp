/*
 * Holds the defaults a device kind's factory inherits, along with the one demo session it may own.
 * The stored state decides whether the kind counts as configured, and extraction passes the
 * session on to its caller. The raw pointer is an owning one, so after every delete, replacement
 * or extraction it must be null or point at a live session.
 */
#include "session/factoryIF.h"

#include <cstdio>

#include "core/vexiliniClass.h"
#include "session/sessionIF.h"
#include "utils/time.h"
#include "utils/fileUtils.h"

namespace vexil::session {

FactoryIF::FactoryIF() : m_factoringState(FS_RESET), m_demoSession(nullptr) {}

FactoryIF::~FactoryIF()
{
    delete m_demoSession;
}

void FactoryIF::init() {}
void FactoryIF::prepareInquire() {}

bool FactoryIF::isConfigured() const
{
    // Read through the virtual getter, so an override of factoringState() counts here too.
    const FactoringState s = factoringState();
    return s == FS_CONFIGURED || s == FS_DEMO;
}

short FactoryIF::setStrAttrib(int, const std::string&) { return VEXIL_NOT_AVAILABLE; }
SessionIF* FactoryIF::makeReprcSession(const std::string&) const { return nullptr; }

SessionIF* FactoryIF::makeUpgradeSession(const DeviceInfo&, const std::string&, int, const std::string&) const
{
    return nullptr;
}

void FactoryIF::reset()
{
    m_factoringState = FS_RESET;
    delete m_demoSession;
    // Without the null, the destructor or the next reset would delete the same session again.
    m_demoSession = nullptr;
}

int FactoryIF::devHwRev() const { return 0; }
int FactoryIF::devSwRev() const { return 0; }
int FactoryIF::devMaxMode() const { return 0; }
int FactoryIF::devMaxProg() const { return 1; }
FactoringState FactoryIF::factoringState() const { return m_factoringState; }
void FactoryIF::factoringState(FactoringState state) { m_factoringState = state; }

std::string FactoryIF::findDemoImage(const char* name, const char* ext)
{
    // A null name or ext counts as empty. For a path "pan0.raw" of 8 characters the digit is at 8
    // - 3 - 2 = 3.
    std::string path = VexilIni::getDirSamples() + (name ? name : "") + "0." + (ext ? ext : "");
    // The digit sits just before ".<ext>".
    const std::size_t digitPos = path.size() - std::string(ext ? ext : "").size() - 2;
    for (int i = 0; i < 10; ++i) {
        if (FILE* f = vexil::utils::openRegularFile(path.c_str(), "rb")) {
            std::fclose(f);
            return path;
        }
        path[digitPos] = static_cast<char>('0' + i + 1);
        utils::sleepMs(5);
    }
    return std::string();
}

SessionIF* FactoryIF::demoSession() { return m_demoSession; }
void FactoryIF::demoSession(SessionIF* session)
{
    // The factory owns what it holds, so a replaced session would otherwise leak.
    if (m_demoSession != session)
        delete m_demoSession;
    m_demoSession = session;
}

SessionIF* FactoryIF::demoSessionExtract()
{
    // Cleared so that the caller is the sole owner and a later reset leaves the session alone.
    SessionIF* s = m_demoSession;
    m_demoSession = nullptr;
    return s;
}

} // namespace vexil::session
