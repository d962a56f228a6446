// Command-line host of libVexil: initialises the library on a data root, lists the devices, selects
// one, captures, fetches the image and saves it as a 16-bit TIFF. On a failure it prints the call,
// the library's code and its name, and exits with the code (255 for codes above 255).
//
//   vexil-capture --root DIR [--config DIR] [--device N] [--out FILE] [--timeout S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"

namespace {

// The buffer starts zeroed, so a failed lookup that wrote nothing is recognised by its empty first
// character; text that was written is used even if the lookup reports an error.
std::string errName(short code)
{
    char buf[64] = {0};
    if (VEXIL_get_error_string(code, buf, static_cast<int>(sizeof buf)) != VEXIL_OK && buf[0] == 0)
        return "unknown code";
    return buf;
}

// Returns the exit code for main and shuts the library down when initialised is true, after the
// name lookup. Codes outside 1..255 become 255, because a process status keeps only the low eight
// bits: 256 would otherwise look like success.
int fail(const char* call, short code, bool initialised)
{
    std::fprintf(stderr, "%s failed: %d %s\n", call, code, errName(code).c_str());
    if (initialised)
        VEXIL_exit();
    return code > 255 || code < 1 ? 255 : code;
}

// Only for the progress output; the polling loop in main decides on the code itself.
const char* statusText(short code)
{
    switch (code) {
    case VEXIL_OK: return "done";
    case VEXIL_GRAB_NOT_READY: return "waiting for exposure";
    case VEXIL_GRAB_BUSY: return "exposing";
    default: return "?";
    }
}

// Accepts a number only if it ends the text, so "12x" is refused. An empty text parses as 0 and is
// refused by the callers' lower limit of 1. On failure out keeps its value.
bool parseInt(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// The ending of a default output name: the kind of image by the device's type.
const char* typeEnding(short type)
{
    switch (type) {
    case 1: return "_PAN.tif";
    case 2: return "_CEPH.tif";
    case 3: return "_INTRA.tif";
    default: return ".tif";
    }
}

// Returns the exit status so that main can leave with one statement.
int usage(const char* prog)
{
    std::fprintf(stderr,
                 "usage: %s --root DIR [--config DIR] [--device N] [--out FILE] [--timeout SECONDS]\n"
                 "  --root     data root; its vexil.ini is read from DIR/Config unless --config is given\n"
                 "  --device   device number from the list (default: the first)\n"
                 "  --out      TIFF to write (default: the images directory, a name ending in _PAN, _CEPH or\n"
                 "             _INTRA by the device's type)\n"
                 "  --timeout  longest wait for the capture (default 60)\n",
                 prog);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root, config, out;
    // 0 means that no device was given; the option itself accepts only 1 and up.
    long device = 0;
    long timeoutS = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options come in name and value pairs, so a name at the end without a value is an error.
        if (i + 1 >= argc)
            return usage(argv[0]);
        const char* v = argv[++i];
        // A number out of range makes its condition false and falls through to the usage text,
        // just like an unknown option. A repeated option overwrites the earlier value.
        if (a == "--root")
            root = v;
        else if (a == "--config")
            config = v;
        else if (a == "--out")
            out = v;
        else if (a == "--device" && parseInt(v, 1, 999, device))
            continue;
        else if (a == "--timeout" && parseInt(v, 1, 3600, timeoutS))
            continue;
        else
            return usage(argv[0]);
    }
    if (root.empty())
        return usage(argv[0]);
    if (config.empty())
        config = root + "/Config";

    // Until this succeeds there is nothing to shut down, hence false in the call to fail.
    short rc = VEXILVH_initialize(root.c_str(), config.c_str());
    if (rc != VEXIL_OK)
        return fail("VEXILVH_initialize", rc, false);
    int ver[5] = {0, 0, 0, 0, 0};
    // The version is informative only, so a failure here is passed over.
    if (VEXILVH_get_version(1, &ver[0], &ver[1], &ver[2], &ver[3], &ver[4]) == VEXIL_OK)
        std::printf("libVexil %d.%d.%d.%d\n", ver[0], ver[1], ver[2], ver[3]);

    short type = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0;
    // Only the return code matters here; the loop below overwrites the values for each device.
    rc = VEXIL_inquire_devices(0, nullptr, &type, &hw, &sw, &maxMode, &maxProg);
    if (rc != VEXIL_OK)
        return fail("VEXIL_inquire_devices", rc, true);
    struct Device {
        std::string name;
        short type;
    };
    // Device number n is stored at index n - 1, which the selection below relies on.
    std::vector<Device> devices;
    // The first number that fails ends the list, so the numbers run without gaps from 1 to at most
    // 99.
    for (short n = 1; n < 100; ++n) {
        char name[32] = {0};
        if (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &maxMode, &maxProg) != VEXIL_OK)
            break;
        devices.push_back({name, type});
        std::printf("device %d: %s (type %d, hw %d, sw %d, modes %d, programs %d)\n", n, name, type, hw, sw,
                    maxMode, maxProg);
    }
    // Has to come before the default of device 1, which needs at least one entry.
    if (devices.empty()) {
        std::fprintf(stderr, "no device found (is a demo image in the samples directory?)\n");
        return fail("VEXIL_inquire_devices", VEXIL_DEV_NOT_PRESENT, true);
    }
    if (device == 0)
        device = 1;
    // Guards both the index and the cast to short: with three devices found, --device 5 stops
    // here.
    if (device > static_cast<long>(devices.size()))
        return fail("VEXIL_select_device", VEXIL_DEV_NOT_PRESENT, true);
    const Device& dev = devices[static_cast<std::size_t>(device - 1)];
    rc = VEXIL_select_device(static_cast<short>(device));
    if (rc != VEXIL_OK)
        return fail("VEXIL_select_device", rc, true);
    std::printf("selected device %ld: %s\n", device, dev.name.c_str());

    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    rc = VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth);
    if (rc == VEXIL_DEV_NOT_CALIBRATED) {
        // A device without its calibration file still captures: the raw image, at the raw size.
        std::printf("device not calibrated: the raw image\n");
        rc = VEXIL_inquire_image(0, 0, 0, &w, &h, &xr, &yr, &bpp, &sixth);
    }
    // A device that learns its sensor at the capture (the intraoral control box) has no size before.
    const bool sizeLater = rc == VEXIL_NO_IMAGE_DATA || (rc == VEXIL_OK && (w <= 0 || h <= 0));
    if (rc != VEXIL_OK && !sizeLater)
        return fail("VEXIL_inquire_image", rc, true);
    if (sizeLater)
        std::printf("image size known after the capture\n");
    else
        std::printf("image: %d x %d, %d bits, %d x %d um\n", w, h, bpp, xr, yr);

    rc = VEXIL_init_grabbing(0);
    if (rc != VEXIL_OK)
        return fail("VEXIL_init_grabbing", rc, true);
    std::printf("capture started\n");
    // The steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    // Progress starts from 0 in each poll, so -1 here makes the first status print.
    short lastStatus = -1, lastProgress = -1;
    for (;;) {
        short progress = 0;
        rc = VEXIL_get_device_status(&progress);
        // Prints changes only, not ten lines a second, and flushes so that a reader on a pipe sees
        // them at once.
        if (rc != lastStatus || progress != lastProgress) {
            std::printf("status %d (%s), progress %d\n", rc, statusText(rc), progress);
            std::fflush(stdout);
            lastStatus = rc;
            lastProgress = progress;
        }
        if (rc == VEXIL_OK)
            break;
        // These two codes mean keep waiting; any other code ends the run as an error.
        if (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY)
            return fail("VEXIL_get_device_status", rc, true);
        // Checked after the status, so a capture found complete in this poll still counts even
        // past the deadline. The result of finishing is ignored because the timeout is the failure
        // to report.
        if (std::chrono::steady_clock::now() > deadline) {
            VEXIL_finish_grabbing();
            return fail("VEXIL_get_device_status", VEXIL_GRAB_TIMEOUT, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (sizeLater) {
        // Such a device makes its image at the finish.
        rc = VEXIL_finish_grabbing();
        if (rc != VEXIL_OK)
            return fail("VEXIL_finish_grabbing", rc, true);
        // The size asked for before the capture was missing or not positive, so it is read again
        // before the buffer is made.
        rc = VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth);
        if (rc != VEXIL_OK)
            return fail("VEXIL_inquire_image", rc, true);
        // A negative size would turn into a huge one in the conversion to size_t below.
        if (w <= 0 || h <= 0)
            return fail("VEXIL_inquire_image", VEXIL_NO_IMAGE_DATA, true);
        std::printf("image: %d x %d, %d bits, %d x %d um\n", w, h, bpp, xr, yr);
    }
    // One 16-bit element per pixel: 1000 x 500 gives 500000 elements, or 1000000 bytes.
    std::vector<unsigned short> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    rc = VEXIL_get_image(reinterpret_cast<unsigned char*>(pixels.data()), 16, 1, 0, 0, w, h);
    if (rc != VEXIL_OK)
        return fail("VEXIL_get_image", rc, true);
    // Each limit starts at the opposite end of the range so that the first pixel replaces both;
    // there is at least one pixel here.
    unsigned short lo = 65535, hi = 0;
    for (unsigned short p : pixels) {
        lo = p < lo ? p : lo;
        hi = p > hi ? p : hi;
    }
    std::printf("fetched %d x %d pixels, values %u..%u\n", w, h, lo, hi);

    // Devices whose size came later were already finished before the fetch, so this must not run
    // twice for them.
    if (!sizeLater) {
        rc = VEXIL_finish_grabbing();
        if (rc != VEXIL_OK)
            return fail("VEXIL_finish_grabbing", rc, true);
    }

    // Builds the default name from the library's directory, the local time and the device type;
    // type 1, for example, ends in _PAN.tif.
    if (out.empty()) {
        char dir[1024] = {0};
        rc = VEXIL_get_string(1, dir, static_cast<int>(sizeof dir), nullptr);
        if (rc != VEXIL_OK)
            return fail("VEXIL_get_string", rc, true);
        char stamp[32] = {0};
        const std::time_t now = std::time(nullptr);
        std::tm tmNow{};
        localtime_r(&now, &tmNow);
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tmNow);
        std::string d = dir;
        // Adds the separator only where the directory lacks one; an empty directory leaves a
        // relative name.
        if (!d.empty() && d.back() != '/')
            d += '/';
        out = d + "vexil-capture_" + stamp + typeEnding(dev.type);
    }
    short value = 0;
    // Saving is a library call too, so it has to come before VEXIL_exit.
    rc = VEXIL_save_image(out.c_str(), &value, 4);
    if (rc != VEXIL_OK)
        return fail("VEXIL_save_image", rc, true);

    rc = VEXIL_exit();
    // Passes false so that fail does not call VEXIL_exit a second time.
    if (rc != VEXIL_OK)
        return fail("VEXIL_exit", rc, false);
    std::printf("image written: %s\n", out.c_str());
    return 0;
}
