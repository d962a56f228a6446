#pragma once
// Fixture of the control-box calibration, correction and output tests: the device's configuration,
// calibration and images folders in the temp dir, a simulated box on TCP, small sensors with their
// calibration files, and a device whose raw grabs and bulk transfers the test supplies.
#include "vhcDevice.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "core/errcodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace vexil::test {

using Words = std::vector<std::uint16_t>;

// A device whose raw grabs (initGrabbing) deliver the test's frames, and whose data server receives
// one bulk transfer from the box into the frame buffer at once.
class CalVhc : public TestVhc {
public:
    short initGrabbing(session::GrabType type, bool dark) override
    {
        grabTypes.push_back(static_cast<int>(type));
        darkFlags.push_back(dark);
        const std::size_t k = grabs++;
        if (onGrab)
            onGrab(k);
        if (grabResult != VEXIL_OK)
            return grabResult;
        if (k < frames.size() && m_pImage)
            std::memcpy(m_pImage, frames[k].data(), frames[k].size() * sizeof(std::uint16_t));
        mTransferState = VEXIL_OK;
        return VEXIL_OK;
    }

    bool startServerThread() override
    {
        if (!serveBulk)
            return CVhVhc::startServerThread();
        const ModeEntry& m = mode(0);
        const int bytes = m.nRawWidth * m.nRawHeight * 2;
        int got = 0;
        const int rc = mComm->receiveBulkData(reinterpret_cast<char*>(m_pImage), bytes, &got, 2000);
        mTransferState = rc == VEXIL_OK && got == bytes ? VEXIL_OK : 32;
        mServerInitState = 0;
        mServerThreadAlive = 0;
        return true;
    }

    std::vector<Words> frames;
    short grabResult = VEXIL_OK;
    std::function<void(std::size_t)> onGrab;
    bool serveBulk = false;
    std::size_t grabs = 0;
    std::vector<int> grabTypes;
    std::vector<bool> darkFlags;
};

class VhcCalibTest : public VhcDeviceTest {
protected:
    void SetUp() override
    {
        VhcDeviceTest::SetUp();
        std::filesystem::create_directories(imgDir());
        setup("");
    }
    void TearDown() override
    {
        tcp.reset();
        if (box) {
            EXPECT_EQ(box->errors(), "");
        }
        box.reset();
        VhcDeviceTest::TearDown();
    }

    std::string imgDir() const { return file("img") + "/"; }
    // The main configuration: the device's folders and the [DALLOW] lines.
    void setup(const std::string& dallow, const std::string& other = std::string())
    {
        config("[PATHS]\nConfigFiles = " + cfgDir() + "\nCalibFiles = " + calDir() + "\nImagesDir = " + imgDir() +
               "\n[DALLOW]\n" + dallow + other);
    }

    // A simulated box on TCP.
    void startBox()
    {
        box = std::make_unique<sim::ControlBoxSim>();
        tcp = std::make_unique<sim::ControlBoxTcp>(*box);
        tcp->start();
    }

    // Raw size w x h, its buffers and the file names of serial in the calibration folder.
    template <class D>
    void prepare(D& d, int w, int h, int serial = 1234)
    {
        d.setSize(w, h);
        d.mSensorSerial = serial;
        d.mCalFileTemplate = calDir() + "%d.cal";
        d.mMetaFileTemplate = calDir() + "%dmeta.cal";
        d.mDarkFileTemplate = calDir() + "%d.dark";
        d.makeCalibFileNames();
        ASSERT_TRUE(d.initImageBuffers());
        if (box)
            d.mComm = tcpLink(tcp->port());
    }

    static void writeBytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string readBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string le(const Words& words)
    {
        std::string s;
        for (std::uint16_t w : words) {
            s += static_cast<char>(w & 0xFF);
            s += static_cast<char>(w >> 8);
        }
        return s;
    }
    // A metadata file's text for a raw size and extra lines.
    static std::string metaText(int w, int h, const std::string& extra = std::string())
    {
        return "[DATA]\ngainMean=400\nraw_width=" + std::to_string(w) + "\nraw_height=" + std::to_string(h) + "\n" +
               extra;
    }
    // The three files of a sensor: metadata, a gain map of gain words and a dark frame.
    void writeCalibration(int serial, int w, int h, std::uint16_t gainWord, std::uint16_t darkValue,
                          const std::string& extraMeta = std::string())
    {
        const std::string stem = calDir() + std::to_string(serial);
        writeBytes(stem + "meta.cal", metaText(w, h, extraMeta));
        writeBytes(stem + ".cal", le(Words(static_cast<std::size_t>(w) * h, gainWord)));
        writeBytes(stem + ".dark", le(Words(static_cast<std::size_t>(w) * h, darkValue)));
    }

    std::unique_ptr<sim::ControlBoxSim> box;
    std::unique_ptr<sim::ControlBoxTcp> tcp;
};

} // namespace vexil::test
