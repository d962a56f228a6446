#pragma once
// Maker of one device kind's sessions. Discovery decides whether the kind is configured here (or
// whether a demo image stands in for it); selection then asks the factory for a session.
#include <string>

#include "core/Vexil.h"

namespace vexil::session {

class SessionIF;

enum FactoringState : int {
    FS_RESET = 0,          // nothing detected
    FS_NOT_CONFIGURED = 1, // detection found no such device
    FS_CONFIGURED = 2,     // a real device is configured
    FS_DEMO = 3,           // no device, a demo session is held
};

class FactoryIF {
public:
    FactoryIF();
    FactoryIF(const FactoryIF&) = delete;
    FactoryIF& operator=(const FactoryIF&) = delete;
    // Deletes a held demo session.
    virtual ~FactoryIF();

    virtual void init();
    virtual void setPatientName(const std::string& name, const std::string& id) = 0;
    virtual void prepareInquire();
    virtual void inquireDevices(bool demoAllowed) = 0;
    virtual bool isConfigured() const;
    virtual int devType() const = 0;
    // The host receives at most 31 characters.
    virtual const char* name() const = 0;
    virtual short setStrAttrib(int tag, const std::string& value);
    // A new session owned by the caller, or null with code set.
    virtual SessionIF* makeSession(short& code) = 0;
    virtual SessionIF* makeReprcSession(const std::string& rawPath) const;
    virtual SessionIF* makeUpgradeSession(const DeviceInfo& info, const std::string& address, int step,
                                          const std::string& firmwarePath) const;
    // Back to FS_RESET; a demo session never handed out is deleted.
    virtual void reset();
    virtual int devHwRev() const;
    virtual int devSwRev() const;
    virtual int devMaxMode() const;
    virtual int devMaxProg() const;
    virtual FactoringState factoringState() const;
    virtual void factoringState(FactoringState state);
    // Samples directory + name + digit + "." + ext for the first digit 0..9 whose file can be read;
    // "" when none can.
    virtual std::string findDemoImage(const char* name, const char* ext);
    virtual SessionIF* demoSession();
    // Takes ownership; a different session held before is deleted.
    virtual void demoSession(SessionIF* session);
    // The held demo session, now owned by the caller.
    virtual SessionIF* demoSessionExtract();

private:
    FactoringState m_factoringState;
    SessionIF* m_demoSession;
};

} // namespace vexil::session
