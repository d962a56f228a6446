/*
 * Pins the numbers and names of the error codes against a table written out by hand. The lookups
 * by code are checked for the entries of the table and for the numbers around and between them, so
 * a code that is added, dropped or renumbered within that range shows up here. A separate fixture
 * with a captured log checks the note written for unknown codes, and the last test covers the
 * mapping to a public code. A new code needs its row in the table and a new count in the first
 * test.
 */
#include "core/errcode.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The code is a short, like the argument of the lookups. The name is the full one with its
// "VEXIL_" prefix, from which both expected texts are built.
struct CodeName {
    short code;
    const char* name;
};

// The host depends on these numbers and names.
const CodeName kTable[] = {
        {1, "VEXIL_OK"},
        {2, "VEXIL_DEV_NOT_PRESENT"},
        {3, "VEXIL_NOT_INITIALIZED"},
        {4, "VEXIL_OS_ERROR"},
        {5, "VEXIL_GRAB_TIMEOUT"},
        {6, "VEXIL_TRANSFER_ERROR"},
        {7, "VEXIL_GRAB_NOT_READY"},
        {8, "VEXIL_GRAB_BUSY"},
        {9, "VEXIL_GRAB_DONE"},
        {10, "VEXIL_BAD_PARAM_INDEX"},
        {12, "VEXIL_BAD_PARAM_OPERATION"},
        {13, "VEXIL_ROI_OUT_OF_BOUNDS"},
        {14, "VEXIL_DEV_NOT_CALIBRATED"},
        {15, "VEXIL_CALIB_FAILURE"},
        {16, "VEXIL_FILE_NOT_OPENED"},
        {17, "VEXIL_FILE_WRITE_FAILURE"},
        {18, "VEXIL_HW_NOT_PRESENT"},
        {19, "VEXIL_BAD_MODE"},
        {20, "VEXIL_BAD_PROG"},
        {21, "VEXIL_IMAGE_UNFINISHED"},
        {22, "VEXIL_OUT_OF_MEMORY"},
        {23, "VEXIL_MISSING_TEMP_DIR"},
        {24, "VEXIL_NO_IMAGE_DATA"},
        {25, "VEXIL_WARNING_OLD_CAL_FILE"},
        {26, "VEXIL_INCORRECT_PASSWORD"},
        {27, "VEXIL_PAN_SENSOR_NOT_CONNECTED"},
        {28, "VEXIL_CEPH_SENSOR_NOT_CONNECTED"},
        {29, "VEXIL_XRAY_BUSY"},
        {30, "VEXIL_PC_COMM_DISABLED_IN_XRAY"},
        {31, "VEXIL_UNABLE_TO_RESOLVE_HOST_NAME"},
        {32, "VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION"},
        {33, "VEXIL_CONNECTION_TO_SENSOR_IS_BAD"},
        {34, "VEXIL_BUFFER_TOO_SMALL_PARAMS"},
        {35, "VEXIL_BUFFER_TOO_SMALL_STRINGDATA"},
        {36, "VEXIL_VALUE_NOT_AVAILABLE"},
        {37, "VEXIL_CANNOT_SET_PARAMETER"},
        {38, "VEXIL_DEVICE_NOT_SELECTED"},
        {39, "VEXIL_INVALID_PARAMETER_VALUE"},
        {40, "VEXIL_X_RAY_NOT_WORKING_PROPERLY"},
        {41, "VEXIL_REMOVE_3D_SENSOR"},
        {42, "VEXIL_TOO_OLD_DEVICE_SW"},
        {43, "VEXIL_NOT_AVAILABLE"},
        {100, "VEXIL_BAD_PARAM_VALUE"},
        {101, "VEXIL_OPERATION_FAILED"},
        {111, "VEXIL_GRAB_CANCELLED"},
        {112, "VEXIL_GRAB_CANCEL_DISABLED"},
        {113, "VEXIL_GRAB_INIT_ERROR"},
        {114, "VEXIL_IMAGE_CALIB_ERROR"},
        {115, "VEXIL_IMAGE_PREPRC_ERROR"},
        {116, "VEXIL_INTERNAL_ERROR"},
        {117, "VEXIL_REMOVE_PAN_SENSOR"},
        {211, "VEXIL_FILE_INVALID_NAME"},
        {212, "VEXIL_FILE_OPEN_ERROR"},
        {213, "VEXIL_FILE_READ_ERROR"},
        {214, "VEXIL_FILE_WRITE_ERROR"},
        {215, "VEXIL_FILE_METADATA_OPEN_ERROR"},
        {216, "VEXIL_FILE_METADATA_READ_ERROR"},
        {217, "VEXIL_FILE_METADATA_WRITE_ERROR"},
        {218, "VEXIL_FILE_IMAGE_READ_ERROR"},
        {219, "VEXIL_FILE_IMAGE_WRITE_ERROR"},
        {220, "VEXIL_FILE_IMAGEDIR_ERROR"},
        {221, "VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR"},
        {222, "VEXIL_FILE_VEXILLOG_ERROR"},
        {223, "VEXIL_FILE_CONFIG_READ_ERROR"},
        {224, "VEXIL_FILE_TEMPDIR_ERROR"},
        {301, "VEXIL_XRAY_WRONG_MODE"},
        {302, "VEXIL_XRAY_NOT_PRESENT"},
        {303, "VEXIL_XRAY_INIT_FAILED"},
        {304, "VEXIL_XRAY_VEXIL_VER_ERROR"},
        {305, "VEXIL_XRAY_RESERVE_FAILED"},
        {306, "VEXIL_XRAY_INTERRUPTED"},
        {307, "VEXIL_XRAY_INTERRUPTED_GUI"},
        {308, "VEXIL_XRAY_INTERRUPTED_SWITCH"},
        {309, "VEXIL_XRAY_ERROR_MESSAGE"},
        {310, "VEXIL_XRAY_CHK_CONFIG_FAILED"},
        {311, "VEXIL_XRAY_ERROR_CONDITION"},
        {312, "VEXIL_XRAY_GRABSTATE_ERROR"},
        {313, "VEXIL_XRAY_METADATA_ERROR"},
        {314, "VEXIL_XRAY_TIMEOUT"},
        {315, "VEXIL_XRAY_SWITCH_DEPRESSED"},
        {316, "VEXIL_XRAY_REMOVE_3D_OR_PAN"},
        {317, "VEXIL_XRAY_ROTATING_TUBEHEAD_IN_WRONG_POSITION"},
        {318, "VEXIL_XRAY_MULTIVIEW_REQUIRES_MULTILAYER"},
        {319, "VEXIL_XRAY_NOT_STARTED_UP"},
        {401, "VEXIL_XRAY_HOSTNAME_ERROR"},
        {402, "VEXIL_XRAY_ADDRESS_ERROR"},
        {403, "VEXIL_XRAY_CONNECT_ERROR"},
        {404, "VEXIL_XRAY_SOCKET_ERROR"},
        {405, "VEXIL_XRAY_COMM_START_ERROR"},
        {406, "VEXIL_XRAY_DISCONNECTED"},
        {407, "VEXIL_XRAY_DISCONNECT_ERROR"},
        {408, "VEXIL_XRAY_COMM_ERROR"},
        {501, "VEXIL_XRAY_SENSOR_PWR_FAILED"},
        {502, "VEXIL_XRAY_SENSOR_CHK_CONFIG_FAILED"},
        {503, "VEXIL_XRAY_SENSOR_GET_ADDR_FAILED"},
        {504, "VEXIL_XRAY_SENSOR_COMM_ERROR"},
        {505, "VEXIL_XRAY_SENSOR_SUPPORTS_ONLY_3D"},
        {601, "VEXIL_SENSOR_NOT_PRESENT"},
        {602, "VEXIL_SENSOR_NOT_CALIBRATED"},
        {603, "VEXIL_SENSOR_INIT_FAILED"},
        {604, "VEXIL_SENSOR_WRONG_MODE"},
        {605, "VEXIL_SENSOR_CEPH_CALIB_PHANTOM_NOT_FOUND"},
        {701, "VEXIL_SENSOR_HOSTNAME_ERROR"},
        {702, "VEXIL_SENSOR_ADDRESS_ERROR"},
        {703, "VEXIL_SENSOR_CONNECT_ERROR"},
        {704, "VEXIL_SENSOR_SOCKET_ERROR"},
        {705, "VEXIL_SENSOR_COMM_START_ERROR"},
        {706, "VEXIL_SENSOR_DISCONNECTED"},
        {707, "VEXIL_SENSOR_DISCONNECT_ERROR"},
        {708, "VEXIL_SENSOR_COMM_ERROR"},
        {709, "VEXIL_SENSOR_GRABTEST_FAILED"},
        {710, "VEXIL_SENSOR_NEXTFRAME_TIMEOUT"},
        {711, "VEXIL_SENSOR_DOWNLOAD_TIMEOUT"},
        {712, "VEXIL_SENSOR_UPLOAD_FAILED"},
        {713, "VEXIL_SENSOR_OVERHEATED"},
        {714, "VEXIL_SENSOR_WARMED_UP_TOO_MUCH"},
        {801, "VEXIL_RECO_SENSOR_NOT_PRESENT"},
        {802, "VEXIL_RECO_SENSOR_NOT_CALIBRATED"},
        {803, "VEXIL_RECO_SENSOR_INIT_FAILED"},
        {804, "VEXIL_RECO_SENSOR_UNEXPECTED"},
        {805, "VEXIL_RECO_SENSOR_CONNECT_ERROR"},
        {806, "VEXIL_RECO_SENSOR_FAILURE"},
        {821, "VEXIL_RECO_XRAY_CONNECT_ERROR"},
        {822, "VEXIL_RECO_XRAY_SENSOR_CONNECT_ERROR"},
        {823, "VEXIL_RECO_XRAY_WRONG_SENSOR"},
        {901, "VEXIL_RECO_HOSTNAME_ERROR"},
        {902, "VEXIL_RECO_ADDRESS_ERROR"},
        {903, "VEXIL_RECO_CONNECT_ERROR"},
        {904, "VEXIL_RECO_SOCKET_ERROR"},
        {905, "VEXIL_RECO_COMM_START_ERROR"},
        {906, "VEXIL_RECO_DISCONNECTED"},
        {907, "VEXIL_RECO_DISCONNECT_ERROR"},
        {908, "VEXIL_RECO_COMM_ERROR"},
        {910, "VEXIL_RECO_NEXTFRAME_TIMEOUT"},
        {911, "VEXIL_RECO_DOWNLOAD_TIMEOUT"},
};

// One table row yields both texts: {5, "VEXIL_GRAB_TIMEOUT"} stands for "5: VEXIL_GRAB_TIMEOUT"
// from errStr and "GRAB_TIMEOUT" from errStrName.
TEST(ErrCode, EveryCodeHasItsTextAndName)
{
    // Guards the table itself. A row lost by mistake would otherwise go unnoticed in this test,
    // since the loop checks just the rows that are there.
    ASSERT_EQ(135u, sizeof(kTable) / sizeof(kTable[0]));
    for (const auto& e : kTable) {
        SCOPED_TRACE(e.code);
        const std::string name = e.name;
        EXPECT_EQ(std::to_string(e.code) + ": " + name, vexil::errStr(e.code));
        // Skips the six characters of "VEXIL_", so a name without that prefix would be cut in the
        // wrong place.
        EXPECT_EQ(name.substr(6), vexil::errStrName(e.code));
    }
    // The C enumeration agrees with the texts.
    EXPECT_STREQ("1: VEXIL_OK", vexil::errStr(VEXIL_OK));
    // The rows above use plain numbers, so a changed enumerator would slip past them. The first,
    // the last and one code in between tie the enumeration to the texts.
    EXPECT_STREQ("GRAB_TIMEOUT", vexil::errStrName(VEXIL_GRAB_TIMEOUT));
    EXPECT_STREQ("911: VEXIL_RECO_DOWNLOAD_TIMEOUT", vexil::errStr(VEXIL_RECO_DOWNLOAD_TIMEOUT));
}

// An unknown code gives an empty text and not a null pointer, so callers can print the result
// without a test.
TEST(ErrCode, CodesOutsideTheTableGiveEmptyText)
{
    std::set<int> known;
    // Built from the same table, so a code added to the library but not to kTable fails here as an
    // unexpected text.
    for (const auto& e : kTable)
        known.insert(e.code);
    // Every gap, both ends and the sign are unknown.
    for (int c = -1100; c <= 1100; ++c) {
        // Skips the known codes, which leaves 0, single holes such as 11 and 909, and the wide
        // gaps between the groups, for example 44 to 99.
        if (known.count(c))
            continue;
        // Names the code in a failure message; without it the report would not tell which of some
        // two thousand values went wrong.
        SCOPED_TRACE(c);
        EXPECT_STREQ("", vexil::errStr(static_cast<short>(c)));
        EXPECT_STREQ("", vexil::errStrName(static_cast<short>(c)));
    }
    // The limits of a 16-bit short. They lie far from the table, where a lookup that indexed by
    // code would read out of bounds.
    EXPECT_STREQ("", vexil::errStr(32767));
    EXPECT_STREQ("", vexil::errStr(-32768));
}

// A suite name of its own is needed because GoogleTest does not let TEST and TEST_F share one: the
// tests of a suite must use the same fixture class.
class ErrCodeLog : public vexil::test::EnvTempDirTest {};

// Both lookups write the note, and a repeated code is noted again: 11 is asked for twice and
// counted twice. With the one for 0 that makes three. The known code 1, looked up both ways, adds
// none.
TEST_F(ErrCodeLog, UnknownCodesWriteOneNotePerCall)
{
    vexil::test::LogCapture cap(dir());
    vexil::errStr(11);
    vexil::errStr(0);
    vexil::errStrName(11);
    vexil::errStr(1);
    vexil::errStrName(VEXIL_OK);

    // The dot closes the number, so the search for 11 can't match a longer code such as 112.
    EXPECT_EQ(2, cap.count("Unexpected errcode: 11."));
    EXPECT_EQ(1, cap.count("Unexpected errcode: 0."));
    // Counts the notes for whatever code, which proves that the two lookups of code 1 stayed
    // silent.
    EXPECT_EQ(3, cap.count("Unexpected errcode: "));
    for (const auto& r : cap.records()) {
        // Other records may be in the log too, so the severity is checked just for the notes in
        // question.
        if (r.find("Unexpected errcode") != std::string::npos) {
            EXPECT_NE(std::string::npos, r.find(" NOTE ")) << r;
        }
    }
}

// 101, VEXIL_OPERATION_FAILED, says nothing about the cause, so the second argument takes its
// place: (101, 113) gives 113. Success and more telling codes pass unchanged.
TEST(ErrCode, ErrPublicReplacesOnlyTheUnspecificFailure)
{
    EXPECT_EQ(113, vexil::errPublic(101, 113));
    EXPECT_EQ(1, vexil::errPublic(1, 113));
    EXPECT_EQ(212, vexil::errPublic(212, 113));
    // The replacement may itself be 101; it must not displace the more telling 116.
    EXPECT_EQ(116, vexil::errPublic(116, 101));
}

} // namespace
