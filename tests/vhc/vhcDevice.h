#pragma once
// The control-box device with its members open to the tests, and the fixture of its tests: the
// device's configuration and calibration folders in the temp dir, the fixed waits scaled down.
#include "vhc/VhVhc.h"
#include "vhc/VhcComm.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcStreamEth.h"
#include "vhcFixture.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vexil::test {

class TestVhc : public vhc::CVhVhc {
public:
    using CVhVhc::mBoxFound;
    using CVhVhc::mCalFileTemplate;
    using CVhVhc::mCameraVersion;
    using CVhVhc::mClientName;
    using CVhVhc::mComm;
    using CVhVhc::mComputerName;
    using CVhVhc::mDap;
    using CVhVhc::mDarkFileTemplate;
    using CVhVhc::mDarkImage;
    using CVhVhc::mDataRxTimeoutMs;
    using CVhVhc::mDeviceStatus;
    using CVhVhc::mExposureBlocked;
    using CVhVhc::mExposureLatch;
    using CVhVhc::mExposuresAllowed;
    using CVhVhc::mExposureTimeMs;
    using CVhVhc::mHost;
    using CVhVhc::mHostExposureRequest;
    using CVhVhc::mInitSensorTime;
    using CVhVhc::mKv;
    using CVhVhc::mLiveThreads;
    using CVhVhc::mLumnetConnected;
    using CVhVhc::mLumnetPort;
    using CVhVhc::mMa;
    using CVhVhc::mMetaFileTemplate;
    using CVhVhc::mNibAddress;
    using CVhVhc::mPassword;
    using CVhVhc::mPollThreadAlive;
    using CVhVhc::mRunning;
    using CVhVhc::mServerRunning;
    using CVhVhc::mStop;
    using CVhVhc::mTransferState;
    using CVhVhc::mUnitHandshake;
    using CVhVhc::mUrl;
    using CVhVhc::mUseXmlRpc;
    // Calibration and correction.
    using CVhVhc::m_bCalibrationOn;
    using CVhVhc::m_pImage;
    using CVhVhc::m_pRawImage;
    using CVhVhc::m_psSaveImage;
    using CVhVhc::m_pWorkBuf;
    using CVhVhc::mBadPixelMap;
    using CVhVhc::mBlemishMap;
    using CVhVhc::mBorders;
    using CVhVhc::mBoxSwVersion;
    using CVhVhc::mCalFile;
    using CVhVhc::mCalibratedSerial;
    using CVhVhc::mCalibrationRunning;
    using CVhVhc::mCancelRequested;
    using CVhVhc::mDarkFile;
    using CVhVhc::mDarkMean;
    using CVhVhc::mFlashCalNumber;
    using CVhVhc::mFrameBufferWords;
    using CVhVhc::mGainAvg;
    using CVhVhc::mGainCor;
    using CVhVhc::mImageBufferWords;
    using CVhVhc::mLines;
    using CVhVhc::mLoadCalibrationCount;
    using CVhVhc::mMetaFile;
    using CVhVhc::mRawHeight;
    using CVhVhc::mRawWidth;
    using CVhVhc::mReduceBorders;
    using CVhVhc::mRequestedBinning;
    using CVhVhc::mSensorSerial;
    using CVhVhc::mServerInitState;
    using CVhVhc::mServerThreadAlive;
    using CVhVhc::mTransferPermitted;
    using CVhVhc::mSpareBuf;
    // Parameters and preprocessing.
    using CVhVhc::mExposureLogPermille;
    using CVhVhc::mExposureRatio;
    using CVhVhc::mExposureRef;
    using CVhVhc::mLogInputLevel;
    using CVhVhc::mLutShift;
    using CVhVhc::mStoredLevel;
    using CVhVhc::m_clip_level_high_used;
    using CVhVhc::m_clip_level_low_used;
    using CVhVhc::m_fixed_level_high;
    using CVhVhc::m_fixed_level_low;
    using CVhVhc::m_gamma_used;
    using CVhVhc::m_magnification;
    using CVhVhc::m_nJpegQuality;
    using CVhVhc::m_useLogarithm;

    const ModeEntry& mode(int i) const { return m_modeTable[i]; }
    ModeEntry& modeRef(int i) { return m_modeTable[i]; }
    // Mode 0's raw and image size.
    void setSize(int w, int h)
    {
        ModeEntry& m = m_modeTable[0];
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(h);
    }
    int devSubType() const { return m_nDevSubType; }
    void setMetaFile(const std::string& path) { std::snprintf(mMetaFile, sizeof mMetaFile, "%s", path.c_str()); }

    // The serial link as a capture runs it: started once the poll thread counts as alive, ended
    // when it no longer does.
    void startLumnet()
    {
        mStop.clear();
        mPollThreadAlive = 1;
        startLumnetThread();
    }
    void endLumnet()
    {
        mPollThreadAlive = 0;
        if (mLumnetThread)
            mLumnetThread->join();
    }
};

// The device's folders: <tmp>/cfg/ for the workstation files, <tmp>/cal/ for the sensor files.
class VhcDeviceTest : public VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        std::filesystem::create_directories(cfgDir());
        std::filesystem::create_directories(calDir());
        configure("");
    }
    std::string cfgDir() const { return file("cfg") + "/"; }
    std::string calDir() const { return file("cal") + "/"; }
    // The main configuration: the two folders and extra lines.
    void configure(const std::string& extra)
    {
        config("[PATHS]\nConfigFiles = " + cfgDir() + "\nCalibFiles = " + calDir() + "\n" + extra);
    }

    // A link to the simulated box over TCP, for a device that has none yet.
    static std::unique_ptr<vhc::VhcComm> tcpLink(int port)
    {
        vhc::seam::setEthPort(port);
        auto comm = std::make_unique<vhc::VhcCommEth>(Sptr<vhc::StreamFactory>(new vhc::StreamFactoryEth),
                                                      vhc::VhcCommEth::COMMODE_SOCKET);
        if (comm->initSession("127.0.0.1", 2000) != 1)
            return nullptr;
        return comm;
    }
};

} // namespace vexil::test
