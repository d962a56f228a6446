/*
 * Runs an exposure-quality calculation on its own thread, or on the caller's through runBlocking.
 * The inputs are copied from the facade into the calculator, and the value goes back through
 * setFinalXqv before the log text is built. An exception from runBlocking reaches a direct caller,
 * while threadMain logs it.
 */
#include "preprc/xqvWorker.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "preprc/xqvCalculator.h"
#include "preprc/xqvWorkerDataFacade.h"

namespace vexil::preprc {

XqvWorker::~XqvWorker() = default;

void XqvWorker::setLogger(LogBase*) {}

XqvThreadWorker::XqvThreadWorker(Sptr<XqvCalculator> calculator, Sptr<XqvWorkerDataFacade> facade, LogBase* logger)
    : m_calculator(std::move(calculator)), m_facade(std::move(facade)), m_logger(logger)
{
}

XqvThreadWorker::~XqvThreadWorker()
{
    // The thread works on this object's members, so it has to end before they are destroyed.
    join();
}

void XqvThreadWorker::setLogger(LogBase* logger)
{
    // To be called before run, as the thread reads this pointer without a lock.
    m_logger = logger;
}

void XqvThreadWorker::run()
{
    m_thread.start([this] { threadMain(); });
}

void XqvThreadWorker::join()
{
    m_thread.join();
}

void XqvThreadWorker::runBlocking()
{
    LogBase& log = m_logger ? *m_logger : *LogMock::get();
    log.print(LS_TRACE, __func__, __FILE__, __LINE__, "Xqv calculation start.");
    XqvCalculator& calc = *m_calculator;
    XqvWorkerDataFacade& facade = *m_facade;
    calc.bin = 1;
    calc.div = facade.getDiv();
    calc.prog = facade.getProg();
    calc.cephOrientationFlag = false;
    calc.rois = facade.getExposuredRois();
    const XqvResult result = calc.calculate(facade.getCalibratedImage());
    facade.setFinalXqv(result.xqv);
    log.print(LS_TRACE, __func__, __FILE__, __LINE__, "Xqv calculation done.");
    log.print(LS_TRACE, __func__, __FILE__, __LINE__, "%s.",
              result.toStr(facade.getProg(), facade.getKv(), facade.getMa(), facade.getDiv()).c_str());
}

void XqvThreadWorker::threadMain()
{
    // An exception leaving the thread's entry would end the process.
    try {
        runBlocking();
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Xqv calculation failed. Exception: %s.", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Xqv calculation failed. Exception.");
    }
}

} // namespace vexil::preprc
