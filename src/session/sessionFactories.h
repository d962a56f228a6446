#pragma once
// The ordered table of the library's device factories. The host numbers devices by counting only the
// configured factories, from 1, in table order.
#include <string>
#include <vector>

#include "core/Vexil.h"

namespace vexil::session {

class FactoryIF;
class SessionIF;

class SessionFactories {
public:
    SessionFactories();
    SessionFactories(const SessionFactories&) = delete;
    SessionFactories& operator=(const SessionFactories&) = delete;
    ~SessionFactories();

    // Rebuilds the table in its fixed order; earlier factories and their state are gone.
    void init();
    // Deletes the factories, last first.
    void destroy();

    int size() const;
    bool isValidIdx(int idx) const;
    // Throws VhException "Invalid index: %d." for an index outside the table.
    FactoryIF* getFactory(int idx);
    bool isConfigured(int idx) const;
    int getConfiguredFactoryCount() const;
    // Table index of the device-th configured factory (device counts from 1); -1 when there is none.
    int getConfiguredFactoryIdx(int device);
    // Resets every factory but the one at idx (-1: all).
    void resetAllFactoriesExcept(int idx);
    void prepareInquiryAll();
    void detectConfigAll(bool demoAllowed);

    virtual void setStrAttrib(int tag, const std::string& value);
    virtual void setPatientName(const std::string& name, const std::string& id);

    // Rebuilds the table, then the first factory's reprocess session for the file; the fallback
    // reprocess session when none claims it. Never null; the caller owns it.
    SessionIF* makeReprcSession(const std::string& rawPath);
    // Rebuilds the table, then the first factory's upgrade session; null when none offers one.
    SessionIF* makeUpgradeSession(const DeviceInfo& info, const std::string& address, int step,
                                  const std::string& firmwarePath);

private:
    const FactoryIF* at(int idx) const;

    std::vector<FactoryIF*> m_factories;
};

} // namespace vexil::session
