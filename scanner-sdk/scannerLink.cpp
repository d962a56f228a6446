/*
 * Holds the receive callback slots and fills them from the module's functions. Session slots are
 * filled only while empty, whereas image slots are overwritten whenever the module has a function
 * for them.
 */
#include "scanner-sdk/scannerLink.h"

std::atomic<TOnImage> OnImage{nullptr};
std::atomic<TOnCalibration> OnCalibration{nullptr};
std::atomic<TOnQuerySession> OnQuerySession{nullptr};
std::atomic<TOnQuerySession2> OnQuerySession2{nullptr};
std::atomic<TOnDemoNumber> OnDemoNumber{nullptr};
std::atomic<TOnSonar> OnSonar{nullptr};

TReceiveFunctions ModuleReceiveFunctions;

namespace {

template <class F>
void installWhenMissing(std::atomic<F>& slot, F fn)
{
    F expected = nullptr;
    // Test and store are one atomic step, so a callback another thread installs meanwhile is kept.
    if (fn)
        slot.compare_exchange_strong(expected, fn);
}

} // namespace

void InstallMissingSessionCallbacks()
{
    installWhenMissing(OnSonar, ModuleReceiveFunctions.sonar);
    installWhenMissing(OnQuerySession, ModuleReceiveFunctions.query);
    installWhenMissing(OnQuerySession2, ModuleReceiveFunctions.query2);
}

void InstallImageCallbacks()
{
    if (ModuleReceiveFunctions.image)
        OnImage = ModuleReceiveFunctions.image;
    if (ModuleReceiveFunctions.calibration)
        OnCalibration = ModuleReceiveFunctions.calibration;
}
