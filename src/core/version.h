#pragma once
// Version records: five numbers plus the facts of the build that produced them.
#include <string>
#include <vector>

namespace vexil {

class ModuleVer {
public:
    enum BuildProfile {
        BP_NONE = 0,
        BP_RELEASE = 1,
    };

    struct TimeStamp {
        int year = 0;
        int month = 0;
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;

        // "YYYY.MM.DD hh:mm:ss"
        std::string str() const;
    };

    ModuleVer();
    ModuleVer(int major, int minor, int patch, int build, int sub, BuildProfile profile);
    ModuleVer(const ModuleVer&) = default;
    ModuleVer& operator=(const ModuleVer&) = default;
    virtual ~ModuleVer() = default;

    // Only the five numbers take part in comparisons.
    bool operator==(const ModuleVer& o) const;
    bool operator!=(const ModuleVer& o) const;
    bool operator<(const ModuleVer& o) const;
    bool operator>(const ModuleVer& o) const;
    bool operator<=(const ModuleVer& o) const;
    bool operator>=(const ModuleVer& o) const;

    // `build` is deliberately not examined: 0.0.0.7.0 counts as null.
    bool isNull() const;

    // First n numbers joined by "."; empty for n <= 0, all five for n >= 5.
    std::string getShortLabel(int n) const;
    std::string getProfile() const;
    std::string getFullLabel() const;

    // Sets the five numbers from the first five integers in text (missing ones 0); texts, time stamps
    // and profile stay. Returns how many integers the text holds (may exceed 5).
    int assign(const std::string& text);
    void reset();

    // Integers separated by exactly one character each; reading stops at the first non-integer.
    static std::vector<int> parseInts(const char* text);
    // The first six integers as year, month, day, hour, minute, second (missing ones 0).
    static TimeStamp parseTimestamp(const char* text);

    int major;
    int minor;
    int patch;
    int build;
    int sub;
    std::string branch;
    std::string commit;
    TimeStamp commitTime;
    TimeStamp buildTime;
    std::string buildHost;
    BuildProfile profile;
};

// The library's own version and build facts.
class VexilVersion : public ModuleVer {
public:
    VexilVersion();

    // The number the older initialise function hands to the host.
    static int getLegacyVersion();
};

} // namespace vexil
