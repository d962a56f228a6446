// A host's whole session against the demo device, through the C interface and the library's own
// factory table: initialise, inquire, select, grab, fetch, save, exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "session/demoSessionTestSeam.h"
#include "session/orvexFactory.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/CaptureEnd.h"
#include "support/DataRoot.h"
#include "support/LogCapture.h"
#include "support/OrdinaryUser.h"
#include "support/StoredCapture.h"

using namespace vexil;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

// Runs the exported calls in the order a host makes them and checks return codes, output values,
// pixels, log text and timing. The fixture's helpers write a sample TIFF under the data root R and
// bring the library to a selected device or a finished capture; the tests go on from there. The
// session lives inside the library between calls, so initialise, discovery, selection, inquiry and
// grab must come in that order. The function below is the pattern behind the pixel checks: it
// stays within 0 to 4095, and a captured 16-bit pixel is expected to be 4095 minus it.
unsigned short sampleValue(int x, int y) { return static_cast<unsigned short>((x * 7 + y * 3) % 4096); }

// The demo device is offered when Samples/db_image_pan0.tif exists under R, even if that file is
// not a readable image, so a test controls the device's presence by writing or removing this one
// file. The helpers that use ASSERT or FAIL must return void, and a failure there leaves only the
// helper: the calling test carries on.
class DemoHost : public vexil::test::DataRootTest {
protected:
    void writeSample(int w, int h)
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = sampleValue(x, y);
        // The first test expects this 100 back from the image inquiry as both xr and yr.
        img.attrib().pixelUm = 100;
        ASSERT_EQ(imgt::io::saveImg(img, R + "/Samples/db_image_pan0.tif"), imgt::io::Ok);
    }

    // Answers the first code that is not VEXIL_OK and makes no gtest assertion, so it serves both
    // where a certain failure is expected and inside a function that must report by number.
    short selectDemo()
    {
        short rc = VEXILVH_initialize(R.c_str(), (R + "/Config").c_str());
        if (rc != VEXIL_OK)
            return rc;
        // Index 0 runs the discovery; the real devices are then asked for from 1 on. The null
        // outputs mean that the caller wants none of the values.
        rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }

    // Initialised (when not yet), device 1 selected afresh, one capture played to its end.
    void captureDone()
    {
        // Calling this while the library is already initialised must also answer VEXIL_OK, which
        // lets a test call the helper repeatedly without an exit in between.
        if (VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()) != VEXIL_OK ||
            VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != VEXIL_OK)
            FAIL() << "no demo device";
        ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
        short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
        ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        // The limit keeps a stuck capture from hanging the test: the loop then just ends, and the
        // status call after it turns the timeout into a failure. The callers shorten the demo's
        // timing first; at the pace the first test measures, 6.3 to 9.5 seconds, a capture would
        // come close to these 10 seconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        short p = 0;
        while (VEXIL_get_device_status(&p) != VEXIL_OK && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(VEXIL_get_device_status(&p), VEXIL_OK);
    }
};

using Clock = std::chrono::steady_clock;

// Sets no demo timing, so the time bounds below hold for the default pauses. A short timing left
// over from another test would break them.
TEST_F(DemoHost, WholeCaptureWithTheAcceptanceCodes)
{
    writeSample(1000, 500);
    char buf[64] = {0};
    // Asked before start-up on purpose: the error text must be available without initialisation,
    // while exit must already answer that there is nothing to end.
    EXPECT_EQ(VEXIL_get_error_string(38, buf, 64), VEXIL_OK);
    EXPECT_STREQ(buf, "DEVICE_NOT_SELECTED");
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_INITIALIZED);

    ASSERT_EQ(VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()), VEXIL_OK);
    const std::string log = R + "/Logs/Vexil.log";
    // The log is read while the library is still running, so this line must have reached the file
    // by the time initialize returns.
    EXPECT_NE(readFile(log).find("- - - - INIT END - - - - - -"), std::string::npos);
    int v[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(VEXILVH_get_version(1, &v[0], &v[1], &v[2], &v[3], &v[4]), VEXIL_OK);
    EXPECT_EQ(v[0], 5);

    short type = -1, hw = -1, sw = -1, mm = -1, mp = -1;
    char name[32] = {0};
    ASSERT_EQ(VEXIL_inquire_devices(0, name, &type, &hw, &sw, &mm, &mp), VEXIL_OK);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &mm, &mp), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt Orvex Pan");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(sw, 0);
    EXPECT_EQ(mm, 0);
    EXPECT_EQ(mp, 1);
    // The number of further devices is not assumed: the loop walks up from 2 to the first index
    // that is refused and gives up at 10. The refused inquiry must also set type to 0 instead of
    // leaving the value of the device described before it.
    short n = 2;
    while (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &mm, &mp) == VEXIL_OK && n < 10)
        ++n;
    EXPECT_EQ(VEXIL_inquire_devices(n, name, &type, &hw, &sw, &mm, &mp), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);

    double d = -1;
    EXPECT_EQ(VEXIL_get_Dparam(109, &d), VEXIL_OK);
    EXPECT_EQ(d, 15);
    EXPECT_EQ(VEXIL_get_Dparam(100, &d), VEXIL_OK);
    EXPECT_EQ(d, 66);
    // d still holds 66 from the call before, so the 0 shows that a refused parameter overwrites
    // the output. The log scan at the end of the test relies on this call too: its code must not
    // appear there in an ERR line.
    EXPECT_EQ(VEXIL_get_Dparam(5, &d), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d, 0);

    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
    // Comparing the six values as one vector makes a mismatch print all of them together.
    EXPECT_EQ(std::vector<short>({w, h, xr, yr, bpp, six}), std::vector<short>({1000, 500, 100, 100, 16, 1}));

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    // The -1 means not seen yet. It lets the loop reject a not-ready answer that comes after a
    // busy one, and it makes the lower bounds after the loop fail if no busy status was met or the
    // 15 seconds ran out.
    long firstBusyMs = -1, doneMs = -1;
    short last = 0;
    while (elapsedMs() < 15000) {
        short p = -1;
        const short rc = VEXIL_get_device_status(&p);
        if (rc == VEXIL_GRAB_NOT_READY) {
            ASSERT_EQ(p, 0);
            ASSERT_EQ(firstBusyMs, -1) << "not ready after busy";
        } else if (rc == VEXIL_GRAB_BUSY) {
            if (firstBusyMs < 0)
                firstBusyMs = elapsedMs();
            // Progress is 0 while not ready, then rises in whole hundreds from 100 to 800 without
            // falling back, and is 1000 once the status is VEXIL_OK. A run such as 0, 0, 100, 300,
            // 800, 1000 passes; 300 followed by 200 does not.
            ASSERT_EQ(p % 100, 0) << p;
            ASSERT_TRUE(p >= 100 && p <= 800 && p >= last) << p;
            last = p;
        } else {
            ASSERT_EQ(rc, VEXIL_OK);
            ASSERT_EQ(p, 1000);
            doneMs = elapsedMs();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The clock starts after init_grabbing has returned, so time spent inside that call is not
    // counted. The last check needs a poll to fall within the step that reports 800, which the 100
    // ms interval has to be short enough for.
    EXPECT_GE(firstBusyMs, 3800);
    EXPECT_GE(doneMs, 6300);
    EXPECT_LT(doneMs, 9500);
    EXPECT_EQ(last, 800);

    // One byte for each of the 1000 by 500 pixels. The checks on the set ask for grey levels
    // stretched over the whole byte range, with both ends reached and more than 200 different
    // levels, and not for exact values.
    std::vector<unsigned char> b8(500000, 0);
    ASSERT_EQ(VEXIL_get_image(b8.data(), 8, 1, 0, 0, 1000, 500), VEXIL_OK);
    const std::set<unsigned char> spread(b8.begin(), b8.end());
    EXPECT_EQ(*spread.begin(), 0);
    EXPECT_EQ(*spread.rbegin(), 255);
    EXPECT_GT(spread.size(), 200u);
    // The call takes a byte pointer at either depth, so at 16 bits the same 500000 pixels need
    // twice the bytes, and the vector of shorts is passed through a cast.
    std::vector<unsigned short> b16(500000, 0);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(b16.data()), 16, 1, 0, 0, 1000, 500), VEXIL_OK);
    // The image comes out inverted. At x 999, y 499 the sample holds (6993 + 1497) % 4096 = 298,
    // so 3797 is expected. ASSERT stops at the first wrong pixel, where EXPECT could print half a
    // million failures.
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 1000; ++x)
            ASSERT_EQ(b16[static_cast<size_t>(y) * 1000 + x], 4095 - sampleValue(x, y)) << x << "," << y;
    // The two bad arguments have different codes: a third argument of 0 is an invalid parameter,
    // whereas a depth of 17 is a failed operation. The log is later searched for the note about
    // skipFactor 0.
    EXPECT_EQ(VEXIL_get_image(b8.data(), 8, 0, 0, 0, 1000, 500), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_get_image(b8.data(), 17, 1, 0, 0, 1000, 500), VEXIL_OPERATION_FAILED);

    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    const std::string saved = R + "/Images/demo_PAN.tif";
    short val = -1;
    ASSERT_EQ(VEXIL_save_image(saved.c_str(), &val, 4), VEXIL_OK);
    EXPECT_EQ(val, 0);
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, saved), imgt::io::Ok);
    EXPECT_EQ(back.w(), 1000);
    EXPECT_EQ(back.h(), 500);
    // A last argument of 5 is refused, and the path query that follows must still name the earlier
    // file: a refused save does not replace the last saved path.
    EXPECT_EQ(VEXIL_save_image((R + "/Images/x_PAN.tif").c_str(), &val, 5), VEXIL_INVALID_PARAMETER_VALUE);
    char path[512] = {0};
    EXPECT_EQ(VEXIL_get_string(3, path, 512, nullptr), VEXIL_OK);
    // Compared as paths and not as text, so a doubled separator makes no difference.
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(saved));

    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_INITIALIZED);

    const std::string text = readFile(log);
    // The explicit std::string is needed because a braced list in a range-based for must have a
    // single element type, and the first entry is already a string built by concatenation.
    for (const std::string& s : {"Zyrex-pan demo image found: " + R + "/Samples/db_image_pan0.tif.",
                                 std::string("Demo session selected."),
                                 std::string("New session: Orvex+ZyrexPan Demo Image."),
                                 std::string("Invalid requested skipFactor: 0.")})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    // Cuts out the whole line around each hit. With newlines at 10 and 50 it takes 40 characters
    // from 11, the closing newline included. On the first line rfind gives npos, whose unsigned
    // wrap-around turns the start into 0 and keeps the length right; without a closing newline the
    // length runs past the end and substr stops there.
    for (std::size_t pos = text.find(" ERR "); pos != std::string::npos; pos = text.find(" ERR ", pos + 1)) {
        const std::string line = text.substr(text.rfind('\n', pos) + 1, text.find('\n', pos) - text.rfind('\n', pos));
        EXPECT_EQ(line.find("VALUE_NOT_AVAILABLE"), std::string::npos) << line;
    }
}

TEST_F(DemoHost, FailuresBeforeAndWithoutACapture)
{
    // An unreadable sample still offers the device; its inquiry then fails.
    writeFile(R + "/Samples/db_image_pan0.tif", "not a tiff");
    ASSERT_EQ(selectDemo(), VEXIL_OK);
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
    EXPECT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_FILE_IMAGE_READ_ERROR);
    short val = 0;
    EXPECT_EQ(VEXIL_save_image((R + "/Images/a_PAN.tif").c_str(), &val, 4), VEXIL_NO_IMAGE_DATA);
    unsigned char b[4] = {0};
    // There is no image behind these two calls either, yet they must give the parameter code and
    // not the missing-image one: a zero width or a null buffer is judged first.
    EXPECT_EQ(VEXIL_get_image(b, 8, 1, 0, 0, 0, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_get_image(nullptr, 8, 1, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);

    // No sample at all: no device.
    std::filesystem::remove(R + "/Samples/db_image_pan0.tif");
    // The exit above makes this a fresh start-up with its own discovery, so the device found
    // earlier must not be remembered.
    EXPECT_EQ(selectDemo(), VEXIL_DEV_NOT_PRESENT);
}

// A host run by an ordinary user saves over his own write-protected image: a write failure, and the
// old file stays. The child answers the save's code, or 240 when the old file was touched, 230 when
// the capture failed.
TEST_F(DemoHost, SavingOverAWriteProtectedFileIsAWriteFailure)
{
    // File modes do not hold back a superuser, so a test run as root could write the 0444 file
    // anyway. That is why the save has to happen in a child with ordinary rights.
    writeSample(200, 100);
    std::filesystem::create_directories(R + "/Images");
    const std::string target = R + "/Images/kept_PAN.tif";
    writeFile(target, "old");
    ::chmod(target.c_str(), 0444);
    // Set before the child starts, so that the capture inside it runs with the short timing.
    session::seam::setDemoTiming({0, 0, 1});
    std::string why;
    // The function passes its outcome out as a number and uses no gtest assertion, since the
    // verdict is drawn by the parent from rc.
    const int rc = vexil::test::runAsOrdinaryUser(
        [&] {
            short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0, p = 0;
            if (selectDemo() != VEXIL_OK || VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six) != VEXIL_OK ||
                VEXIL_init_grabbing(0) != VEXIL_OK)
                return 230;
            const auto limit = Clock::now() + std::chrono::seconds(10);
            while (VEXIL_get_device_status(&p) != VEXIL_OK && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (VEXIL_finish_grabbing() != VEXIL_OK)
                return 230;
            short val = -1;
            const short saved = VEXIL_save_image(target.c_str(), &val, 4);
            VEXIL_exit();
            // The file is read after the exit, so whatever the library does up to its shutdown
            // counts as well. The conditional makes saved an int, as the other returns are; the
            // lambda's deduced return type needs them to agree.
            return readFile(target) == "old" ? saved : 240;
        },
        dir(), why);
    // The helper answers -1 when the child could not be run as an ordinary user, with the reason
    // in why. The test then proves nothing, so it is skipped, not failed.
    if (rc == -1)
        GTEST_SKIP() << why;
    EXPECT_EQ(rc, VEXIL_FILE_IMAGE_WRITE_ERROR) << why;
}

// Every pointer argument of every export, one at a time null, against a selected demo device with a
// finished capture: 39, or the code the export's own rule gives; never a crash.
TEST_F(DemoHost, NullPointersAreRefusedNotFollowed)
{
    // 40 by 20 gives 800 pixels, the same size that the pixel buffer, the size array, the
    // calibration record and the get_image row use. Change them together.
    writeSample(40, 20);
    session::seam::setDemoTiming({0, 0, 1});
    const std::string out = R + "/Images/n_PAN.tif";
    const std::string log = R + "/Logs/Vexil.log";
    char text[64];
    short s = 0;
    int i = 0, a = 0, b = 0, c = 0, d = 0, e = 0;
    long count = 0;
    int size[2] = {40, 20};
    unsigned short pixels16[800];
    VexilParam records[4] = {};
    VersionGitInfo info{};
    CalibrationImage cal{40, 20, 1};
    CephOffsetParam offset{1, 2, 3.5f};
    DeviceInfo line{};
    line.devType = 1;
    line.sensorType = 2;
    line.opMode = 1;
    // Copied once line is filled in, so panel shares its device type and mode and differs in
    // sensor type and serial.
    DeviceInfo panel = line;
    panel.sensorType = 3;
    std::snprintf(panel.serial, sizeof panel.serial, "SN1");
    const int cols[1] = {1};

    const short OK = VEXIL_OK, NULLP = VEXIL_INVALID_PARAMETER_VALUE;
    // A device is described after a discovery of its own.
    const auto described = [](std::function<short()> f) {
        // f is captured by value because the parameter is gone once described has returned. If the
        // discovery fails, its code is answered in place of the call's and shows up as the row's
        // mismatch.
        return std::function<short()>([f] {
            const short rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            return rc != VEXIL_OK ? rc : f();
        });
    };
    // The lambdas write into the shared locals above, whose contents are not checked; only the
    // code counts. Null is not wrong everywhere: an output the host does not want may be null in
    // an inquiry, and a patient name may be null with length 0 but not with length 3. A new export
    // needs a row for each pointer it takes, with the code its own rule gives.
    const struct {
        const char* call;
        std::function<short()> run;
        short rc;
    } cases[] = {
        {"initialize(legacyVer)", [] { return VEXIL_initialize(nullptr); }, OK},
        {"inquire_devices(name)", described([&] { return VEXIL_inquire_devices(1, nullptr, &s, &s, &s, &s, &s); }), OK},
        {"inquire_devices(devType)",
         described([&] { return VEXIL_inquire_devices(1, text, nullptr, &s, &s, &s, &s); }), OK},
        {"inquire_devices(hwRev)",
         described([&] { return VEXIL_inquire_devices(1, text, &s, nullptr, &s, &s, &s); }), OK},
        {"inquire_devices(swRev)",
         described([&] { return VEXIL_inquire_devices(1, text, &s, &s, nullptr, &s, &s); }), OK},
        {"inquire_devices(maxMode)",
         described([&] { return VEXIL_inquire_devices(1, text, &s, &s, &s, nullptr, &s); }), OK},
        {"inquire_devices(maxProg)",
         described([&] { return VEXIL_inquire_devices(1, text, &s, &s, &s, &s, nullptr); }), OK},
        {"VH_inquire_devices(name)",
         described([&] { return VEXILVH_inquire_devices(1, 1, nullptr, &s, &s, &s, &s, &s); }), OK},
        {"VH_inquire_devices(maxProg)",
         described([&] { return VEXILVH_inquire_devices(1, 1, text, &s, &s, &s, &s, nullptr); }), OK},
        {"set_patient_name(name)", [] { return VEXIL_set_patient_name(nullptr, 3, "id", 2); }, NULLP},
        {"set_patient_name(id)", [] { return VEXIL_set_patient_name("Doe", 3, nullptr, 2); }, NULLP},
        {"set_patient_name(empty)", [] { return VEXIL_set_patient_name(nullptr, 0, nullptr, 0); }, OK},
        {"inquire_image(width)", [&] { return VEXIL_inquire_image(0, 0, 1, nullptr, &s, &s, &s, &s, &s); }, OK},
        {"inquire_image(sixth)", [&] { return VEXIL_inquire_image(0, 0, 1, &s, &s, &s, &s, &s, nullptr); }, OK},
        {"get_device_status(progress)", [] { return VEXIL_get_device_status(nullptr); }, NULLP},
        {"get_image(buffer)", [] { return VEXIL_get_image(nullptr, 8, 1, 0, 0, 40, 20); }, NULLP},
        {"get_frame(size)", [&] { return VEXILVH_get_frame(nullptr, 0, &i, pixels16); }, NULLP},
        {"get_frame(highestIdx)", [&] { return VEXILVH_get_frame(size, 0, nullptr, pixels16); }, NULLP},
        {"get_frame(buffer)", [&] { return VEXILVH_get_frame(size, 0, &i, nullptr); }, VEXIL_NOT_AVAILABLE},
        {"save_image(fileName)", [&] { return VEXIL_save_image(nullptr, &s, 4); }, NULLP},
        {"save_image(value)", [&] { return VEXIL_save_image(out.c_str(), nullptr, 4); }, OK},
        {"save_image_slice(fileName)", [&] { return VEXIL_save_image_slice(nullptr, &s, 4, 0, &i); },
         VEXIL_NOT_AVAILABLE},
        {"save_image_slice(second)", [&] { return VEXIL_save_image_slice(out.c_str(), nullptr, 4, 0, &i); },
         VEXIL_NOT_AVAILABLE},
        {"save_image_slice(first)", [&] { return VEXIL_save_image_slice(out.c_str(), &s, 4, 0, nullptr); },
         VEXIL_NOT_AVAILABLE},
        {"exposure_done(done)", [] { return VEXIL_exposure_done(nullptr); }, NULLP},
        {"get_ready_request(request)", [] { return VEXIL_get_ready_request(nullptr); }, NULLP},
        {"get_params(records)", [&] { return VEXIL_get_params(0, nullptr, text, sizeof records, 64, &count); }, NULLP},
        {"get_params(stringData)", [&] { return VEXIL_get_params(0, records, nullptr, sizeof records, 64, &count); },
         NULLP},
        {"get_params(count)", [&] { return VEXIL_get_params(0, records, text, sizeof records, 64, nullptr); }, NULLP},
        {"set_params(records)", [] { return VEXIL_set_params(nullptr, 1); }, NULLP},
        {"get_set_params(table30)", [] { return VEXIL_get_set_params(2, nullptr); }, NULLP},
        {"get_Dparam(value)", [] { return VEXIL_get_Dparam(100, nullptr); }, NULLP},
        {"get_Sparam(buffer)", [] { return VEXIL_get_Sparam(110, nullptr, 64); }, NULLP},
        {"set_Sparam(text)", [] { return VEXIL_set_Sparam(100, nullptr, 5); }, NULLP},
        {"set_Sparam(text) attribute", [] { return VEXIL_set_Sparam(60001, nullptr, 5); }, NULLP},
        {"get_string(buffer)", [&] { return VEXIL_get_string(8, nullptr, 64, &i); }, VEXIL_OPERATION_FAILED},
        {"get_string(arg)", [&] { return VEXIL_get_string(8, text, 64, nullptr); }, OK},
        {"get_error_string(buffer)", [] { return VEXIL_get_error_string(38, nullptr, 64); }, NULLP},
        {"VH_get_version(major)", [&] { return VEXILVH_get_version(1, nullptr, &b, &c, &d, &e); }, NULLP},
        {"VH_get_version(minor)", [&] { return VEXILVH_get_version(1, &a, nullptr, &c, &d, &e); }, NULLP},
        {"VH_get_version(patch)", [&] { return VEXILVH_get_version(1, &a, &b, nullptr, &d, &e); }, NULLP},
        {"VH_get_version(build)", [&] { return VEXILVH_get_version(1, &a, &b, &c, nullptr, &e); }, NULLP},
        {"VH_get_version(sixth)", [&] { return VEXILVH_get_version(1, &a, &b, &c, &d, nullptr); }, NULLP},
        {"get_version_git(numbers)", [&] { return VEXIL_get_version_git(nullptr, nullptr, nullptr, nullptr,
                                                                        nullptr, &info); }, OK},
        {"get_version_git(info)", [&] { return VEXIL_get_version_git(&a, &b, &c, &d, &e, nullptr); }, OK},
        {"pn(text)", [&] { return VEXIL_pn(1, nullptr, 3, text, &i); }, VEXIL_BAD_PARAM_VALUE},
        {"pn(out)", [&] { return VEXIL_pn(1, "Doe", 3, nullptr, &i); }, VEXIL_BAD_PARAM_VALUE},
        {"pn(outLen)", [&] { return VEXIL_pn(1, "Doe", 3, text, nullptr); }, VEXIL_BAD_PARAM_VALUE},
        {"upd_software(address)", [&] { return VEXILVH_upd_software(1, nullptr, "fw.bin", line); }, NULLP},
        {"upd_software(fileName)", [&] { return VEXILVH_upd_software(1, "host", nullptr, line); }, NULLP},
        {"calibrate_pan(image)", [&] { return VEXILVH_calibrate_pan(nullptr, pixels16, "c.cal", line); }, NULLP},
        {"calibrate_pan(pixels)", [&] { return VEXILVH_calibrate_pan(&cal, nullptr, "c.cal", line); }, NULLP},
        {"calibrate_pan(calFileName)", [&] { return VEXILVH_calibrate_pan(&cal, pixels16, nullptr, line); }, NULLP},
        {"calibrate_ceph(image)",
         [&] { return VEXILVH_calibrate_ceph(1, nullptr, pixels16, &offset, "c.cal", line); }, NULLP},
        {"calibrate_ceph(pixels)", [&] { return VEXILVH_calibrate_ceph(1, &cal, nullptr, &offset, "c.cal", line); },
         NULLP},
        {"calibrate_ceph(offset)", [&] { return VEXILVH_calibrate_ceph(1, &cal, pixels16, nullptr, "c.cal", line); },
         NULLP},
        {"calibrate_ceph(calFileName)",
         [&] { return VEXILVH_calibrate_ceph(1, &cal, pixels16, &offset, nullptr, line); }, NULLP},
        {"analyze_image(image)", [&] { return VEXILVH_analyze_image(0, nullptr, pixels16, "a.txt"); }, NULLP},
        {"analyze_image(pixels)", [&] { return VEXILVH_analyze_image(0, &cal, nullptr, "a.txt"); }, NULLP},
        {"analyze_image(fileName)", [&] { return VEXILVH_analyze_image(0, &cal, pixels16, nullptr); }, NULLP},
        {"get_cal_filename(buffer)", [&] { return VEXILVH_get_cal_filename(1, 1, nullptr, 64, panel); }, NULLP},
        {"filter_logfile(logFile)", [&] { return VEXILVH_filter_logfile(0, nullptr, out.c_str(), 5, 0, 0); },
         VEXIL_FILE_OPEN_ERROR},
        {"filter_logfile(filteredFile)", [&] { return VEXILVH_filter_logfile(0, log.c_str(), nullptr, 5, 0, 0); },
         VEXIL_FILE_OPEN_ERROR},
        {"Hovland_min_max_layers(min)", [&] { return VEXIL_Hovland_min_max_layers(nullptr, &b); }, NULLP},
        {"Hovland_min_max_layers(max)", [&] { return VEXIL_Hovland_min_max_layers(&a, nullptr); }, NULLP},
        {"Hovland_getAFStatus(status)", [] { return VEXIL_Hovland_getAFStatus(nullptr); }, NULLP},
        {"Hovland_getTopographyInfo(width)", [&] { return VEXIL_Hovland_getTopographyInfo(nullptr, &b); }, NULLP},
        {"Hovland_getTopographyInfo(height)", [&] { return VEXIL_Hovland_getTopographyInfo(&a, nullptr); }, NULLP},
        {"Hovland_getTopography(buffer)", [] { return VEXIL_Hovland_getTopography(nullptr, 4, 4); }, NULLP},
        {"remove_bads(srcFile)",
         [&] { return VEXILVH_remove_bads_and_interpolate(nullptr, "g", "d", 0, 0, 4, 4, cols, 1, cols, 1); }, NULLP},
        {"remove_bads(gainFile)",
         [&] { return VEXILVH_remove_bads_and_interpolate("s", nullptr, "d", 0, 0, 4, 4, cols, 1, cols, 1); }, NULLP},
        {"remove_bads(dstFile)",
         [&] { return VEXILVH_remove_bads_and_interpolate("s", "g", nullptr, 0, 0, 4, 4, cols, 1, cols, 1); }, NULLP},
        {"remove_bads(cols)",
         [&] { return VEXILVH_remove_bads_and_interpolate("s", "g", "d", 0, 0, 4, 4, nullptr, 1, cols, 1); }, NULLP},
        {"remove_bads(rows)",
         [&] { return VEXILVH_remove_bads_and_interpolate("s", "g", "d", 0, 0, 4, 4, cols, 1, nullptr, 1); }, NULLP},
        // These change the current session; last.
        {"reprocess_image(rawFileName)", [&] { return VEXIL_reprocess_image(nullptr, out.c_str(), &s, 4); }, NULLP},
        {"reprocess_image(processedFileName)", [&] { return VEXIL_reprocess_image("x_PAN.raw", nullptr, &s, 4); },
         NULLP},
        // No stored capture there: its metadata file does not open.
        {"reprocess_image(value)", [&] { return VEXIL_reprocess_image("x_PAN.raw", out.c_str(), nullptr, 4); },
         VEXIL_FILE_NOT_OPENED},
    };
    // The finished capture is set up anew before each row, so what one call does to the session
    // does not reach the next. The trace puts the row's label into a failure message; without it
    // every row would fail at the same place.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.call);
        captureDone();
        EXPECT_EQ(row.run(), row.rc);
    }

    // Before start-up a null directory means the default one, as an empty text does.
    ASSERT_EQ(VEXIL_exit(), VEXIL_OK);
    // No fixed code is expected from the default directories, only the same one for null as for
    // empty text. The exits between the calls bring the library back to its state before start-up;
    // their codes are ignored because the initialisation may have failed.
    const short viaEmpty = VEXILVH_initialize("", "");
    VEXIL_exit();
    EXPECT_EQ(VEXILVH_initialize(nullptr, nullptr), viaEmpty);
    VEXIL_exit();
    EXPECT_EQ(VEXILVH_initialize(nullptr, (R + "/Config").c_str()),
              VEXILVH_initialize("", (R + "/Config").c_str()));
}

// However a host ends a running capture, the call returns at once and another thread's status polls
// keep answering meanwhile; the codes are those the calls give without a capture.
TEST_F(DemoHost, EndingACaptureNeverBlocksTheHost)
{
    writeSample(100, 50);
    // The demo's factory alone: the library's table searches every device's sample image with pauses
    // between the names, which an inquiry would add to the time of ending the capture.
    session::seam::setFactoryBuilder(
        [](std::vector<session::FactoryIF*>& t) { t.push_back(new session::OrvexPanFactory); });
    // The capture pauses far longer than the bound of its end: an end (or a poll) that waited for the
    // capture is seen however busy the machine is, and one that did not passes then too.
    const int pauseMs = 5 * static_cast<int>(vexil::test::kStopBoundMs);
    session::seam::setDemoTiming({pauseMs, pauseMs, pauseMs});
    const std::string raw = R + "/Images/x_PAN.raw";
    // Each row ends a running capture in a different way. The raw file is never written, so the
    // reprocessing must fail to open it, yet it has to be as quick as the others.
    const struct {
        const char* what;
        std::function<short()> end;
        short rc;
    } cases[] = {
        {"exit", [] { return VEXIL_exit(); }, VEXIL_OK},
        {"inquiry", [] { return VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         VEXIL_OK},
        {"selection", [] { return VEXIL_select_device(-1); }, VEXIL_OK},
        {"new capture", [] { return VEXIL_init_grabbing(0); }, VEXIL_OK},
        {"reprocessing", [&raw] { return VEXIL_reprocess_image(raw.c_str(), "out.tif", nullptr, 4); },
         VEXIL_FILE_NOT_OPENED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(selectDemo(), VEXIL_OK);
        short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
        ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        // Gives the capture time to get under way, so that the call really meets a running one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const vexil::test::CaptureEnd e = vexil::test::endCapture(c.end);
        EXPECT_EQ(e.rc, c.rc);
        EXPECT_LT(e.tookMs, vexil::test::kStopBoundMs);
        EXPECT_LT(e.worstPollMs, vexil::test::kStopBoundMs);
        // Without a minimum number of polls the bound on the slowest poll could hold simply
        // because hardly any were made.
        EXPECT_GT(e.polls, 5);
        // The status must now belong to the new capture, back at not ready with progress 0. Its
        // long first pause keeps this from racing with the first busy step. The row is found by
        // its label, so renaming the label would silently drop the check.
        if (std::string(c.what) == "new capture") {
            short p = -1;
            EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_NOT_READY);
            EXPECT_EQ(p, 0);
        }
        // Brings the library back to the uninitialised state for the next row. The code is not
        // checked, since the exit row has already ended the session and gets a different answer.
        VEXIL_exit();
    }
}

// A host may use its standard output for data: the library's notes go to its log, also for a sample
// image with the reversed bit order and a configuration file that iniparser finds faulty.
TEST_F(DemoHost, NothingReachesTheHostsStreams)
{
    writeSample(100, 50);
    const std::string sample = R + "/Samples/db_image_pan0.tif";
    // Needs the tiffcp tool on the path. It writes to a second file, which then replaces the
    // sample, so the tool never overwrites the file it is reading. The quotes keep a data root
    // with spaces in one piece.
    const std::string cmd = "tiffcp -f lsb2msb '" + sample + "' '" + R + "/lsb.tif'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::rename(R + "/lsb.tif", sample);
    session::seam::setDemoTiming({0, 0, 1});

    // From here to the exit the results are only stored and are checked after the streams are
    // released. gtest prints its failures to standard output, so one raised in between would land
    // in the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    captureDone();
    std::vector<unsigned short> b16(5000, 0);
    const short got = VEXIL_get_image(reinterpret_cast<unsigned char*>(b16.data()), 16, 1, 0, 0, 100, 50);
    short val = 0;
    const short saved = VEXIL_save_image((R + "/Images/s_PAN.tif").c_str(), &val, 4);
    // A line iniparser cannot parse, read again by the reprocessing.
    writeFile(R + "/Config/vexil.ini", readFile(R + "/Config/vexil.ini") + "this is no ini line\n");
    // This call fails because no such raw file exists, but it still reads the broken
    // configuration, which is what the test needs from it.
    const short reprocessed = VEXIL_reprocess_image((R + "/Images/x_PAN.raw").c_str(), "o.tif", nullptr, 4);
    const short exited = VEXIL_exit();
    const std::string outText = testing::internal::GetCapturedStdout();
    const std::string errText = testing::internal::GetCapturedStderr();

    EXPECT_EQ(outText, "");
    EXPECT_EQ(errText, "");
    EXPECT_EQ(got, VEXIL_OK);
    // Right values show that the reversed bit order was undone. The last pixel is x 99, y 49,
    // where the sample holds 693 + 147 = 840, so 3255 is expected.
    EXPECT_EQ(b16[0], 4095 - sampleValue(0, 0));
    EXPECT_EQ(b16[4999], 4095 - sampleValue(99, 49));
    EXPECT_EQ(saved, VEXIL_OK);
    EXPECT_EQ(reprocessed, VEXIL_FILE_NOT_OPENED);
    EXPECT_EQ(exited, VEXIL_OK);
    const std::string log = readFile(R + "/Logs/Vexil.log");
    // These two notes prove that both conditions really arose; otherwise empty streams could just
    // mean that there was nothing to report.
    EXPECT_NE(log.find("Fixing the fillorder"), std::string::npos);
    EXPECT_NE(log.find("iniparser: syntax error"), std::string::npos) << log;
}


TEST_F(DemoHost, ReprocessesAStoredCaptureEndToEnd)
{
    // A capture of the older unit that no factory claims: the fallback session reprocesses it.
    constexpr int w = 200, h = 80;
    std::vector<uint16_t> px(static_cast<std::size_t>(w) * h, 1500);
    // A bright ramp on a flat background of 1500. It runs from 9200 at x 30, y 5 to 9000 + 22350 +
    // 2960 = 34310 at x 179, y 74, so the cast to 16 bits does not wrap.
    for (int y = 5; y < 75; ++y)
        for (int x = 30; x < 180; ++x)
            px[static_cast<std::size_t>(y) * w + x] = static_cast<uint16_t>(9000 + 150 * (x - 30) + 40 * y);
    vexil::test::StoredCapture cap(R + "/Images", "stored");
    cap.param("program", 5).param("device", 0).param("pszDevice", "ZYREX2_P").param("m_binning", 1);
    cap.param("raw_width", w).param("raw_height", h).param("cal_width", w).param("cal_height", h);
    cap.param("img_size.cx", w).param("img_size.cy", h).param("m_col_counter", w - 10);
    cap.param("nPixelSizeH", 100).param("patient_size", 1).param("m_kV", 66.0).param("m_PatientName", "Someone");
    std::filesystem::create_directories(R + "/Images");
    const std::string raw = cap.writeTif(w, h, px);
    // Kept to show that neither the successful nor the failed reprocessing changes the stored
    // metadata.
    const std::string meta = readFile(raw + ".txt");

    // No discovery or selection follows: reprocessing must set up its own session from the stored
    // record.
    ASSERT_EQ(VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()), VEXIL_OK);
    const std::string out = R + "/Images/stored_out.tif";
    short value = -1;
    ASSERT_EQ(VEXIL_reprocess_image(raw.c_str(), out.c_str(), &value, 4), VEXIL_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(readFile(raw + ".txt"), meta);
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, out), imgt::io::Ok);
    // The width has only a lower bound, while the height must stay at exactly 80.
    EXPECT_GT(back.w(), 100);
    EXPECT_EQ(back.h(), h);
    // The host's queries answer from the stored record.
    double d = 0;
    EXPECT_EQ(VEXIL_get_Dparam(100, &d), VEXIL_OK);
    EXPECT_EQ(d, 66);
    short p = -1;
    // The library is initialised but this session never grabbed from a device, so the answer is
    // not available and not the not-initialised code seen after an exit.
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);

    // A failed write reaches the host as such.
    EXPECT_EQ(VEXIL_reprocess_image(raw.c_str(), (R + "/none/x.raw").c_str(), &value, 1),
              VEXIL_FILE_IMAGE_WRITE_ERROR);
    // value was 0 after the successful run, so the 99 shows that a failed write reports through
    // this output too, besides the return code.
    EXPECT_EQ(value, 99);
    EXPECT_EQ(readFile(raw + ".txt"), meta);
}

} // namespace
