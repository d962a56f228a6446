#include "scanner-app/appStrings.h"

#include <map>

namespace ribbex {

std::string localizedString(const std::string& key)
{
    static const std::map<std::string, std::string> kTexts = {
        {"UI_SCANNER_SERIAL_NUMBER", "Scanner S/N:"},
        {"UI_SCANNER_MODE_NONE", "Mode: -"},
        {"UI_TAGRIXD_STATUS_NONE", "RFID reader: -"},
        {"UI_SCAN_RES_SD", "SD"},
        {"UI_SCAN_RES_HD", "HD"},
        {"UI_SCANNER_STATUS_NONE", "Scanner: -"},
        {"UI_IP_SIZE_NONE", "Size: -"},
        {"UI_QUIT_WARNING_CANCEL", "Cancel"},
        {"UI_QUIT_WARNING_OK", "Continue"},
        {"INFO_CONFIRMATION_RETRIEVE", "Use this image?"},
        {"INFO_WARNING_WRONG_PATIENT", "The selected image does not belong to the current patient."},
    };
    const auto it = kTexts.find(key);
    return it == kTexts.end() ? std::string() : it->second;
}

} // namespace ribbex
