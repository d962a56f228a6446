/*
 * Answers session and factory calls from preset fields and records what was asked, so that a test
 * can drive the framework without a device. A FactorySpec decides what a FakeFactory reports and
 * whether it hands out a session; a tune function in the spec adjusts the session before the
 * caller gets it. Sessions write into a SessionSpy and factories into a FactorySpy, both held by
 * reference, so the spies have to be created before these objects and destroyed after them.
 */
#pragma once
// In-process stand-ins for device sessions and factories, for tests of the session framework and the
// C interface. A Spy outlives the objects it watches, so a test can still read what happened after
// the front end deleted a session.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/factoryIF.h"
#include "session/sessionIF.h"

namespace vexil::test {

struct SessionSpy {
    int made = 0;
    int deleted = 0;
    int selects = 0;
    int unselects = 0;
    int lastGrabType = 0;
    bool lastGrabFlag = false;
    short lastPatient = -1;
    int lastGetImageDepth = 0;
    std::string lastSaveSliceName = "<none>";
    int imageCalls = 0; // getImage, saveImage, saveImageSlice and getFrame
    int finishes = 0;
};

// Answers are fields so that each test sets only what it needs.
class FakeSession : public session::SessionIF {
public:
    explicit FakeSession(SessionSpy& spy, std::string name = "Fake session") : m_spy(spy), m_name(std::move(name))
    {
        ++m_spy.made;
    }
    ~FakeSession() override { ++m_spy.deleted; }

    int sessionId() const override { return 15; }
    const char* name() const override { return m_name.c_str(); }
    const char* reprcFileTag() const override { return "FAKE"; }

    short selectDev() override
    {
        // Counted before the answer is given, so a select refused through selectRc still shows in
        // the spy.
        ++m_spy.selects;
        return selectRc;
    }
    short unselectDev() override
    {
        ++m_spy.unselects;
        return unselectRc;
    }
    short patientSelected(short selected) override
    {
        m_spy.lastPatient = selected;
        return patientRc;
    }
    short inquireImage(int, int, int, int& w, int& h, int& xr, int& yr, int& bpp, int& sixth) override
    {
        // The outputs are filled in even when inquireRc is set to a failure code.
        w = width;
        h = height;
        xr = 10;
        yr = 11;
        bpp = 16;
        sixth = 1;
        return inquireRc;
    }
    short initGrabbing(session::GrabType type, bool flag) override
    {
        // The throw comes before the spy is written, so lastGrabType and lastGrabFlag keep the
        // values of the start before it.
        if (throwOnInit)
            throw std::runtime_error("start exploded");
        m_spy.lastGrabType = type;
        m_spy.lastGrabFlag = flag;
        return initGrabRc;
    }
    // Only the test sets this: neither initGrabbing nor finishGrabbing changes underWay.
    bool isCaptureUnderWay() const override { return underWay; }
    short getDeviceStatus(short* progress) override
    {
        if (throwOnStatus)
            throw std::runtime_error("status exploded");
        if (progress)
            *progress = 42;
        return statusRc;
    }
    short getFrame(int, int, int, unsigned short*, int& highest) override
    {
        ++m_spy.imageCalls;
        highest = 3;
        return frameRc;
    }
    short saveImageSlice(const char* fileName, int, int, int& first, int& second) override
    {
        ++m_spy.imageCalls;
        m_spy.lastSaveSliceName = fileName ? fileName : "<null>";
        first = 5;
        second = 6;
        return 1;
    }
    short getImage(unsigned char*, int, int, int, int, int, int) override
    {
        ++m_spy.imageCalls;
        return imageRc;
    }
    short saveImage(const char*, short*, short) override
    {
        ++m_spy.imageCalls;
        return imageRc;
    }
    short finishGrabbing() override
    {
        ++m_spy.finishes;
        return finishRc;
    }
    short preprocess(const char*, const char*, int, int, int& value) override
    {
        // The hook runs on the caller's thread before value is written: one that blocks keeps the
        // call open, and one that throws leaves value untouched.
        if (onPreprocess)
            onPreprocess();
        value = 77;
        return preprocessRc;
    }

    short selectRc = 1;
    short unselectRc = 1;
    short patientRc = 1;
    short inquireRc = 1;
    short initGrabRc = 1;
    short statusRc = 8;
    short frameRc = 1;
    short preprocessRc = 1;
    short finishRc = 1;
    // Shared by getImage and saveImage, which refuse until a test sets it; getFrame answers with
    // frameRc instead.
    short imageRc = VEXIL_NOT_AVAILABLE;
    int width = 1366;
    int height = 1023;
    bool throwOnStatus = false;
    bool throwOnInit = false;
    bool underWay = false; // a capture kept running through a refused start
    std::function<void()> onPreprocess; // runs inside preprocess, e.g. to hold it

private:
    SessionSpy& m_spy;
    std::string m_name;
};

// What a FakeFactory does; tests keep these in a table and a builder turns them into factories.
struct FactorySpec {
    std::string name = "Fake device";
    bool configured = false;
    // Reported even with makeNull set, so a spec can pair a success code with no session, or a
    // failure code with a real one.
    short makeCode = 1;      // code reported by makeSession
    bool makeNull = false;   // makeSession gives no session
    // Applied to each session made, before it is handed out.
    void (*tune)(FakeSession&) = nullptr;
    bool claimsReprc = false;
    bool offersUpgrade = false;
};

struct FactorySpy {
    std::vector<std::string> attribs;   // "<tag>=<text>" as received
    std::string patientName;
    std::string patientId;
    std::vector<std::string> destroyed; // names, in destruction order
};

class FakeFactory : public session::FactoryIF {
public:
    // The spec is copied, so later changes to a test's table do not reach a factory that already
    // exists.
    FakeFactory(const FactorySpec& desc, SessionSpy& sessions, FactorySpy& spy)
        : m_spec(desc), m_sessions(sessions), m_spy(spy)
    {
    }
    // Writes to the spy as the factory dies, which is how a test sees the order of destruction.
    ~FakeFactory() override { m_spy.destroyed.push_back(m_spec.name); }

    void setPatientName(const std::string& name, const std::string& id) override
    {
        m_spy.patientName = name;
        m_spy.patientId = id;
    }
    void inquireDevices(bool) override
    {
        factoringState(m_spec.configured ? session::FS_CONFIGURED : session::FS_NOT_CONFIGURED);
    }
    int devType() const override { return 3; }
    const char* name() const override { return m_spec.name.c_str(); }
    int devHwRev() const override { return 4; }
    int devSwRev() const override { return 5; }
    int devMaxMode() const override { return 6; }
    short setStrAttrib(int tag, const std::string& value) override
    {
        // Tag 7 with value "abc" is kept as "7=abc"; a repeated tag adds another entry and
        // replaces nothing.
        m_spy.attribs.push_back(std::to_string(tag) + "=" + value);
        return 1;
    }
    session::SessionIF* makeSession(short& code) override
    {
        code = m_spec.makeCode;
        return m_spec.makeNull ? nullptr : make();
    }
    session::SessionIF* makeReprcSession(const std::string&) const override
    {
        // The interface method is const but make() is not, hence the cast. make() changes no
        // member of the factory; only the spy's count moves.
        return m_spec.claimsReprc ? const_cast<FakeFactory*>(this)->make() : nullptr;
    }
    session::SessionIF* makeUpgradeSession(const DeviceInfo&, const std::string&, int,
                                           const std::string&) const override
    {
        return m_spec.offersUpgrade ? const_cast<FakeFactory*>(this)->make() : nullptr;
    }

private:
    FakeSession* make()
    {
        // The caller owns the session and has to delete it, which then shows in
        // SessionSpy::deleted.
        auto* s = new FakeSession(m_sessions, m_spec.name + " session");
        if (m_spec.tune)
            m_spec.tune(*s);
        return s;
    }

    FactorySpec m_spec;
    SessionSpy& m_sessions;
    FactorySpy& m_spy;
};

} // namespace vexil::test
