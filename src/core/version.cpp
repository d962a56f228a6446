/*
 * Keeps a version as five numbers with build texts and times, and compares, prints and parses it.
 * All six comparison operators rest on cmp, and both assign and parseTimestamp rest on parseInts,
 * which takes numbers without checking the separators between them. VexilVersion fills such a
 * record from constants and the build macros.
 */
#include "core/version.h"

#include "vexil_buildinfo.h"

#include <cstdio>
#include <sstream>

namespace vexil {

std::string ModuleVer::TimeStamp::str() const
{
    char buf[80];
    std::snprintf(buf, sizeof(buf), "%04d.%02d.%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

ModuleVer::ModuleVer() : ModuleVer(0, 0, 0, 0, 0, BP_NONE) {}

ModuleVer::ModuleVer(int major_, int minor_, int patch_, int build_, int sub_, BuildProfile profile_)
    : major(major_), minor(minor_), patch(patch_), build(build_), sub(sub_), profile(profile_)
{
}

namespace {
int cmp(const ModuleVer& a, const ModuleVer& b)
{
    const int av[] = {a.major, a.minor, a.patch, a.build, a.sub};
    const int bv[] = {b.major, b.minor, b.patch, b.build, b.sub};
    for (int i = 0; i < 5; ++i) {
        if (av[i] != bv[i])
            return av[i] < bv[i] ? -1 : 1;
    }
    return 0;
}
} // namespace

bool ModuleVer::operator==(const ModuleVer& o) const { return cmp(*this, o) == 0; }
bool ModuleVer::operator!=(const ModuleVer& o) const { return cmp(*this, o) != 0; }
bool ModuleVer::operator<(const ModuleVer& o) const { return cmp(*this, o) < 0; }
bool ModuleVer::operator>(const ModuleVer& o) const { return cmp(*this, o) > 0; }
bool ModuleVer::operator<=(const ModuleVer& o) const { return cmp(*this, o) <= 0; }
bool ModuleVer::operator>=(const ModuleVer& o) const { return cmp(*this, o) >= 0; }

bool ModuleVer::isNull() const
{
    return major == 0 && minor == 0 && patch == 0 && sub == 0;
}

// getShortLabel(3) on 5.8.0.862.232 gives "5.8.0".
std::string ModuleVer::getShortLabel(int n) const
{
    const int v[] = {major, minor, patch, build, sub};
    if (n > 5)
        n = 5;
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            s += '.';
        s += std::to_string(v[i]);
    }
    return s;
}

std::string ModuleVer::getProfile() const
{
    return "release";
}

std::string ModuleVer::getFullLabel() const
{
    return getShortLabel(5) + "-" + commit + "-" + branch + "-" + getProfile() + ", built: " + buildTime.str()
           + ", commit: " + commitTime.str();
}

// "5.8" sets 5.8.0.0.0 and returns 2; a sixth integer is counted but not stored.
int ModuleVer::assign(const std::string& text)
{
    const std::vector<int> v = parseInts(text.c_str());
    int* dst[] = {&major, &minor, &patch, &build, &sub};
    for (size_t i = 0; i < 5; ++i)
        *dst[i] = i < v.size() ? v[i] : 0;
    return static_cast<int>(v.size());
}

// Unlike assign, this also clears the texts, both time stamps, the build host and the profile.
void ModuleVer::reset()
{
    *this = ModuleVer();
}

std::vector<int> ModuleVer::parseInts(const char* text)
{
    std::vector<int> out;
    if (!text)
        return out;
    std::istringstream is(text);
    int v = 0;
    while (is >> v) {
        out.push_back(v);
        // Skipping the separator keeps a dash from being read as a sign: "2024-01-02" gives 2024,
        // 1, 2, where otherwise the second number would be -1. Two dashes in a row would still
        // make the next number negative.
        is.get(); // exactly one separator
    }
    return out;
}

ModuleVer::TimeStamp ModuleVer::parseTimestamp(const char* text)
{
    const std::vector<int> v = parseInts(text);
    // Starting from zeros lets a short text such as "2024.01.02" give a valid day with time
    // 00:00:00.
    int f[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 6 && i < v.size(); ++i)
        f[i] = v[i];
    TimeStamp ts;
    ts.year = f[0];
    ts.month = f[1];
    ts.day = f[2];
    ts.hour = f[3];
    ts.minute = f[4];
    ts.second = f[5];
    return ts;
}

VexilVersion::VexilVersion() : ModuleVer(5, 8, 0, 862, 232, BP_RELEASE)
{
    commit = VEXIL_BUILD_COMMIT;
    branch = VEXIL_BUILD_BRANCH;
    buildTime = parseTimestamp(VEXIL_BUILD_TIME);
    // The zone ("+0000") reads as a seventh number and is ignored.
    commitTime = parseTimestamp(VEXIL_BUILD_COMMIT_DATE);
    buildHost = VEXIL_BUILD_HOST;
}

int VexilVersion::getLegacyVersion()
{
    // A constant of its own: changing the numbers passed in the constructor does not change it.
    return 580;
}

} // namespace vexil
