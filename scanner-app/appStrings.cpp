/*
 * Holds the user texts in one fixed table and finds them by key. For a plate size the path has two
 * steps: plateSizeKey turns the number into a key, and localizedString turns that key into the
 * label. The two tables must agree, because a key that is missing from the text table shows as an
 * empty label rather than an error.
 */
#include "scanner-app/appStrings.h"

#include <iterator>
#include <map>

namespace ribbex {

std::string localizedString(const std::string& key)
{
    // Built once, on the first call, and only read afterwards; C++ makes that first construction
    // happen once even with several threads.
    static const std::map<std::string, std::string> kTexts = {
        {"UI_SCANNER_SERIAL_NUMBER", "Scanner S/N:"},
        {"UI_SCANNER_MODE_NONE", "Mode: -"},
        {"UI_SCANNER_MODE_1TO1", "Mode: 1-to-1"},
        {"UI_SCANNER_MODE_NTON", "Mode: N-to-N"},
        {"UI_SCANNER_MODE_USB", "Mode: USB"},
        {"UI_TAGRIXD_STATUS_NONE", "RFID reader: -"},
        {"UI_TAGRIXD_STATUS_DISCONNECTED", "RFID reader: disconnected"},
        {"UI_TAGRIXD_STATUS_CONNECTED", "RFID reader: connected"},
        {"UI_SCAN_RES_SD", "SD"},
        {"UI_SCAN_RES_HD", "HD"},
        {"UI_SCANNER_STATUS_NONE", "Scanner: -"},
        {"UI_SCANNER_STATUS_DISCONNECTED", "Scanner: disconnected"},
        {"UI_SCANNER_STATUS_WAITING", "Scanner: waiting"},
        {"UI_SCANNER_STATUS_CONNECTED", "Scanner: connected"},
        {"UI_SCANNER_STATUS_TRANSFERRING", "Scanner: transferring"},
        {"UI_IP_SIZE_NONE", "Size: -"},
        {"UI_IP_SIZE_0", "Size 0"},
        {"UI_IP_SIZE_1", "Size 1"},
        {"UI_IP_SIZE_2", "Size 2"},
        {"UI_IP_SIZE_3", "Size 3"},
        {"UI_IP_SIZE_4C", "Size 4C"},
        {"UI_QUIT_WARNING_CANCEL", "Cancel"},
        {"UI_QUIT_WARNING_OK", "Continue"},
        {"INFO_CONFIRMATION_RETRIEVE", "Use this image?"},
        {"INFO_WARNING_WRONG_PATIENT", "The selected image does not belong to the current patient."},
        {"INFO_QUIT_CONFIRMATION", "Quit now?"},
        {"INFO_WARNING_NOT_SCANNED", "Not every plate read by the RFID reader has been scanned yet."},
        {"INFO_SCANNER_DISCONNECTED", "Scanner disconnected"},
        {"INFO_WAITING_FOR_SCANNER", "Waiting for the scanner..."},
        {"INFO_READY_FOR_SCANNING", "Ready for scanning"},
        {"INFO_NTON_ALL_SCANNED", "All plates scanned"},
        {"INFO_TAGRIX_WAITING", "Place the next plate on the RFID reader"},
        {"INFO_TRANSFERRING", "Transferring image..."},
        {"INFO_ALREADY_REGISTRED", "Plate already registered"},
    };
    const auto it = kTexts.find(key);
    // The caller gets its own copy, so changing it leaves the table as it is.
    return it == kTexts.end() ? std::string() : it->second;
}

const char* plateSizeKey(int size)
{
    // The position in this array is the size number, so the order matters: 3 gives "UI_IP_SIZE_2",
    // whose text is "Size 2".
    static const char* const kKeys[] = {"UI_IP_SIZE_NONE", "UI_IP_SIZE_0", "UI_IP_SIZE_1",
                                        "UI_IP_SIZE_2",    "UI_IP_SIZE_3", "UI_IP_SIZE_4C"};
    // The bound follows the array's length, so an added key is covered at once. Check for null
    // before passing the result to localizedString, since a std::string must not be built from a
    // null pointer.
    return size >= 0 && size < int(std::size(kKeys)) ? kKeys[size] : nullptr;
}

} // namespace ribbex
