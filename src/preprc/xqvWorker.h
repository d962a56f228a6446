#pragma once
// Computes the exposure-quality value of a calibrated image on a thread of its own (XqvThreadWorker)
// or not at all (XqvNullWorker), behind one interface, and hands it back through a data facade.
#include "utils/guarded.h"
#include "utils/ownedThread.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc {

class XqvCalculator;
class XqvWorkerDataFacade;

class XqvWorker {
public:
    virtual ~XqvWorker();
    virtual void setLogger(LogBase* logger);
    virtual void run() = 0;
    virtual void join() = 0;
};

class XqvThreadWorker : public XqvWorker {
public:
    // logger is not owned and may be null (nothing logged); it must take records from the thread.
    XqvThreadWorker(Sptr<XqvCalculator> calculator, Sptr<XqvWorkerDataFacade> facade, LogBase* logger);
    XqvThreadWorker(const XqvThreadWorker&) = delete;
    XqvThreadWorker& operator=(const XqvThreadWorker&) = delete;
    // Joins a started thread (unless called on it).
    ~XqvThreadWorker() override;

    void setLogger(LogBase* logger) override;
    // Starts threadMain on a thread; a second run throws VhException "Run called while thread
    // non-null.".
    void run() override;
    // Waits for the thread when there is one; never for the calling thread itself.
    void join() override;
    // The calculation on the calling thread: the calculator is configured from the facade (binning 1,
    // divisor, program, regions), and the value (-1 without regions) goes to setFinalXqv.
    virtual void runBlocking();

private:
    // runBlocking; a failure is logged ERR to the process log ("Xqv calculation failed. Exception:
    // %s.") and leaves the facade without a value.
    void threadMain();

    utils::OwnedThread m_thread;
    Sptr<XqvCalculator> m_calculator;
    Sptr<XqvWorkerDataFacade> m_facade;
    LogBase* m_logger;
};

// For captures whose exposure-quality value is switched off.
class XqvNullWorker : public XqvWorker {
public:
    void run() override {}
    void join() override {}
};

} // namespace vexil::preprc
