/*
 * Retries a lost connection in one-second ticks until the status rises above waiting, the
 * countdown reaches 0 or the scanner stops.
 */
#include "scanner-sdk/sonar.h"

#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/usbDevice.h"

std::atomic<TSonar*> Sonar{nullptr};

bool TSonar::ReConnectAfterTimeOut(TDentalScanner& scanner, const std::string& host)
{
    if (scanner.WaitForStop(caskor::seam::scaledMs(1000)))
        return true;
    m_countdown = 50;
    const bool reachable = !host.empty() && host != "127.0.0.1" && host != "0.0.0.0";
    while (scanner.fGetStatus() <= ssWaiting) {
        TUSBDevice* usb = scanner.Usb();
        // True at 50, 45 and so on down to 5, at most ten attempts; an open USB device suppresses
        // them.
        if ((!usb || !usb->IsOpen()) && m_countdown % 5 == 0 && reachable)
            scanner.ReopenOnMain();
        --m_countdown;
        if (scanner.WaitForStop(caskor::seam::scaledMs(1000)) || m_countdown <= 0)
            break;
    }
    return true;
}
