#pragma once
// Read-only typed access to the main configuration "vexil.ini". Reads never fail: every read
// names its default and falls back to it by the rules of its type.
#include <mutex>
#include <string>

namespace vexil {

namespace ini {

template <typename T>
struct IniDefault {
    using type = T;
};
// Text items carry a constant text default.
template <>
struct IniDefault<char*> {
    using type = const char*;
};

// A setting with its own section: { "LOGFILE", "MaxSizeKB", 2000 }.
template <typename T>
struct IniItemSec {
    const char* section;
    const char* key;
    typename IniDefault<T>::type def;
};

// A setting whose section the reader names (one key set repeated in several sections).
template <typename T>
struct IniItem {
    const char* key;
    typename IniDefault<T>::type def;
};

namespace log {
inline constexpr IniItemSec<char*> LOGS_DIR{"LOGFILE", "LogFilePath", ""};
inline constexpr IniItemSec<char*> FILE_WS_ID{"LOGFILE", "WorkstationID", ""};
inline constexpr IniItemSec<int> MAX_SIZE_KB{"LOGFILE", "MaxSizeKB", 2000};
inline constexpr IniItemSec<int> SEVERITY_MAX{"LOGFILE", "LogSeverityRestrict", -1};
inline constexpr IniItemSec<int> LEVEL{"LOGFILE", "LogLevel", 1};
inline constexpr IniItemSec<int> INTRA_DEV{"LOGFILE", "LogIntraDev", 4};
inline constexpr IniItemSec<int> PAN_DEV{"LOGFILE", "LogPanDev", 4};
inline constexpr IniItemSec<bool> USE_INTRA{"LOGFILE", "LogUseIntra", true};
inline constexpr IniItemSec<bool> USE_PAN{"LOGFILE", "LogUsePan", true};
inline constexpr IniItemSec<int> CALLLOGGER_GROUP1MODE{"LOGFILE", "CallLogGroup1mode", 1};
inline constexpr IniItemSec<int> CALLLOGGER_GROUP2MODE{"LOGFILE", "CallLogGroup2mode", 3};
inline constexpr IniItemSec<int> CALLLOGGER_GROUP3MODE{"LOGFILE", "CallLogGroup3mode", 4};
inline constexpr IniItemSec<int> ORVEX_LOG_MAX_SIZE_KB{"LOGFILE", "OrvexLogMaxSizeKB", 2000};
inline constexpr IniItemSec<char*> ORVEX_LOG_PATH{"LOGFILE", "OrvexLogPath", ""};
inline constexpr IniItemSec<bool> ORVEX_LOG_SAVE{"LOGFILE", "OrvexLogSave", true};
} // namespace log

namespace paths {
inline constexpr IniItemSec<char*> TEMP_DIR{"PATHS", "TempDir", ""};
inline constexpr IniItemSec<char*> READ_ONLY_ROOT_DIR{"PATHS", "ReadOnlyDir", ""};
inline constexpr IniItemSec<char*> IMAGES_DIR{"PATHS", "ImagesDir", ""};
inline constexpr IniItemSec<char*> CONFIG_DIR{"PATHS", "ConfigFiles", ""};
inline constexpr IniItemSec<char*> CALIB_FILES_DIR{"PATHS", "CalibFiles", ""};
inline constexpr IniItemSec<char*> SAMPLES_DIR{"PATHS", "SamplesDir", ""};
} // namespace paths

// The compact panoramic unit's log and marker settings.
inline constexpr IniItemSec<int> KEY_KESTRA_LOG_PRINT_MAX_CNT{"ZYREX3", "KestraLogPrintMaxCount", 3};
inline constexpr IniItemSec<bool> KEY_KESTRA_LOG_TRACE_GRABPOLLING{"ZYREX3", "KestraLogTraceGrabPolling", false};
inline constexpr IniItemSec<int> KEY_KESTRA_TMJ_LETTER_MODE{"ZYREX3", "KestraTmjLetterMode", 0};

namespace env {
inline constexpr IniItemSec<bool> LEGACY_MODE{"ENVIRONMENTAL", "LegacyMode", false};
inline constexpr IniItemSec<char*> ENV_TERMINAL_ID{"ENVIRONMENTAL", "EnvNameForTerminalId", ""};
} // namespace env

namespace preprc {
inline constexpr IniItemSec<int> DEBUGLEVEL{"PREPRC", "DebugLevel", 0};
// Folder that receives copies of calibration and reprocess images (none when empty).
inline constexpr IniItemSec<char*> SAVE_CALIMAGE_PATH{"PREPRC", "SaveCalImagePath", ""};
// The line-sensor devices compute the exposure-quality value (XQV) of their images.
inline constexpr IniItemSec<bool> CALCULATE_XQV_ENABLED{"PREPRC", "CalculateXqvEnabled", true};
} // namespace preprc

// DICE keys of a device section, and the timing switch of the DICE engines.
namespace dice {
inline constexpr IniItem<bool> DICE2_ENABLE{"Dice2Enabled", false};
inline constexpr IniItem<double> DICE2_GAMMA{"Dice2Gamma", 0.0};
inline constexpr IniItem<double> DICE2_CLIP_WHITE_PERCENT{"Dice2ClipWhitePercent", 0.0001};
inline constexpr IniItem<double> DICE2_CLIP_BLACK_PERCENT{"Dice2ClipBlackPercent", 0.1};
inline constexpr IniItemSec<bool> DICE_ENABLE_TIMING_LOGS{"PREPRC", "IsTimingEnabled", false};
} // namespace dice

// Keys of an S-curve section ("PAN_S0", ...).
namespace scurve {
inline constexpr IniItem<int> CURVE_MODE{"CurveMode", 0};
} // namespace scurve

// Edge crop and show-all switches of the ceph line sensor.
namespace z4ceph {
inline constexpr IniItemSec<bool> SHOWALL{"ZYREX2_C", "ShowAll", false};
inline constexpr IniItemSec<bool> ENALBE_HEIGHT_CROP{"ZYREX2_C", "Z4cephEnableHeightCrop", true};
inline constexpr IniItemSec<bool> ENABLE_HEIGHT_SMALL_CROP{"ZYREX2_C", "Z4cephEnableHeightSmallCrop", false};
} // namespace z4ceph

// Soft-tissue and denoise filter keys of a device section.
inline constexpr IniItem<bool> STF_ENABLED{"SoftTissueFilterEnabled", false};
inline constexpr IniItem<int> STF_EDGE_THRESHOLD{"SoftTissueFilterEdgeThreshold", 55};
inline constexpr IniItem<int> STF_MARGIN_LIMIT{"SoftTissueFilterMarginLim", 2000};
inline constexpr IniItem<double> STF_SCALE{"SoftTissueFilterScale", 2.5};
inline constexpr IniItem<bool> GUIDED_FILTER_ENABLED{"DenoiseFilterEnabled", true};
inline constexpr IniItem<int> GUIDED_FILTER_RAD{"DenoiseFilterRadius", 10};
inline constexpr IniItem<double> GUIDED_FILTER_BLUR{"DenoiseFilterEdgeDetection", 0.05};

} // namespace ini

class VexilIni {
public:
    // The instance, created on first use under a lock.
    static VexilIni& get();
    // Deletes the instance and frees the loaded configuration; nothing when there is none.
    static void destroy();

    // Parses path, replacing what was loaded. An unreadable or malformed file leaves nothing loaded.
    static void load(const char* path);
    // Parses the remembered path again.
    static void refresh();
    static std::string getPathVexilIni();
    // Remembers a path without loading it.
    static void setFilename(const char* path);

    // The text stays valid only until the next load(), refresh(), destroy() or the end of an
    // Override: use it under the module mutex, or use one of the copying forms.
    static const char* getStr(const char* section, const char* key, const char* def);
    // Copies the value (or def) with its terminating zero; -2 and dst untouched when it needs more
    // than len bytes, else its length.
    static int getStr(const char* section, const char* key, const char* def, char* dst, int len);
    // The value when it has at most maxLen - 1 characters, else def.
    static std::string getStr(const char* section, const char* key, const char* def, int maxLen);
    // Decimal reading of the value's leading digits (0 when it starts with none); def when absent.
    static int getInt(const char* section, const char* key, int def);
    // An integer above 0 is true; def when absent, not a number, or out of the int range.
    static bool getBool(const char* section, const char* key, bool def);
    // def when absent, not a finite number ("nan", "inf"), or out of the double range.
    static double getFloat(const char* section, const char* key, double def);

    static int getItem(const ini::IniItemSec<int>& item);
    static bool getItem(const ini::IniItemSec<bool>& item);
    static double getItem(const ini::IniItemSec<double>& item);
    static std::string getItem(const ini::IniItemSec<char*>& item, int maxLen);
    static int getItem(const char* section, const ini::IniItem<int>& item);
    static bool getItem(const char* section, const ini::IniItem<bool>& item);
    static double getItem(const char* section, const ini::IniItem<double>& item);
    static std::string getItem(const char* section, const ini::IniItem<char*>& item, int maxLen);

    // Configured directories ending in '/', else the defaults of Env.
    static std::string getDirLogs();
    static std::string getDirTemp();
    static std::string getDirRootReadOnly();
    static std::string getDirImages();
    static std::string getDirConfigFiles();
    static std::string getDirCalibFiles();
    // SamplesDir, else ReadOnlyDir + "Samples/", else Env's default; throws VhException when none.
    static std::string getDirSamples();
    // getDirLogs() + "Vexil" [+ "_" + WorkstationID] + ".log".
    static std::string getPathVexilLog();

    VexilIni(const VexilIni&) = delete;
    VexilIni& operator=(const VexilIni&) = delete;
    ~VexilIni();

    // Internal (not part of the C interface): for its lifetime every reader sees the settings of
    // another ini file instead of the loaded configuration, which it puts back when it ends; the
    // remembered path stays. A file that does not parse installs nothing, so every read gives its
    // default. Installing and restoring each take the configuration's lock; nothing is held between
    // them, so the caller keeps other users of the configuration out (the module mutex).
    class Override {
    public:
        explicit Override(const char* path);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

        // Whether the file parsed.
        bool loaded() const { return m_dict != nullptr; }

    private:
        void* m_dict;             // the installed dictionary
        void* m_saved;            // the configuration put aside
        unsigned long m_loadCount; // loads and destroys seen when installing
    };

private:
    VexilIni() = default;
    // Copies the value of "section:key" under the lock; false when absent or nothing is loaded.
    static bool lookup(const char* section, const char* key, std::string& out);

    std::string m_path;
    std::mutex m_mtx;
};

} // namespace vexil
