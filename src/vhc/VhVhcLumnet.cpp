// The serial link to the intraoral X-ray unit: the unit's exposure values and the PC's release or
// block of the exposure, frame by frame while a capture runs.
#include "vhc/VhVhc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/LogFile.h"
#include "vhc/lumnetFrame.h"

namespace vexil::vhc {

namespace {

// Longest wait for a byte before the run condition is looked at again: the thread ends this soon
// after the capture, without spinning while the unit is silent.
constexpr int kReadPollMs = 20;
// Longest wait for room to write an answer (a frame takes about 25 ms at 4800 baud).
constexpr int kWritePollMs = 100;

// Either flavour of strerror_r.
[[maybe_unused]] const char* errText(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* errText(const char* text, const char*) { return text; }

std::string systemError(int err)
{
    char buf[128] = {};
    return errText(strerror_r(err, buf, sizeof buf), buf);
}

} // namespace

void* LumnetThreadProc(void* device)
{
    static_cast<CVhVhc*>(device)->getSetLumnetIntraValuesThread();
    return nullptr;
}

bool CVhVhc::lumnetShouldRun() const
{
    return (mPollThreadAlive != 0 || mCalibrationRunning != 0) && !mStop.requested();
}

void CVhVhc::startLumnetThread()
{
    if (mLumnetThread)
        mLumnetThread->join();
    mLumnetThread = std::make_unique<utils::OwnedThread>();
    mLumnetThread->start([this] {
        // Counted from its first to its very last step; its pauses end on the device's stop.
        LiveMark mark(mLiveThreads);
        StopScope scope(mStop);
        try {
            LumnetThreadProc(this);
        } catch (const std::exception& e) {
            VLOG(LS_ERR, "VHC getSetLumnetIntraValues: %s", e.what());
        }
    });
}

int CVhVhc::openComPort()
{
    VLOG(LS_TRACE, "Lumnet port: %s", mLumnetPort.c_str());
    const int fd = ::open(mLumnetPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd <= 2) {
        VLOG(LS_ERR, "LUMNET ERROR: cannot open COM (fd = %d)", fd);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return fd;
    }
    termios t{};
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::ioctl(fd, TIOCEXCL) == 0 &&
              ::tcgetattr(fd, &t) == 0;
    if (ok) {
        // A Linux terminal starts canonical, with echo and CR/LF translation: raw first, so that
        // the binary frames pass unchanged.
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B4800);
        ::cfsetospeed(&t, B4800);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        ok = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    if (!ok) {
        const int err = errno;
        VLOG(LS_ERR, "LUMNET ERROR: cannot set up COM %s: %s", mLumnetPort.c_str(), systemError(err).c_str());
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return -1;
    }
    return fd;
}

int CVhVhc::readComPort(int fd, unsigned char* buffer, int count)
{
    int got = 0;
    while (got < count && lumnetShouldRun()) {
        const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or another failure: the port is gone (unplugged, hung up), and retrying
        // would spin.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kReadPollMs);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0)
            break;
    }
    return got;
}

int CVhVhc::writeComPort(int fd, const unsigned char* buffer, int count)
{
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        int err = n < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kWritePollMs) > 0 && (p.revents & POLLOUT) != 0)
                continue;
        }
        VLOG(LS_ERR, "LUMNET ERROR: USB-COM write() error #%d; %s", err, systemError(err).c_str());
        return -1;
    }
    return done;
}

void CVhVhc::closeComPort(int fd)
{
    if (fd < 0)
        return;
    ::tcflush(fd, TCIOFLUSH);
    ::tcdrain(fd);
    // The next capture opens the port again, also while another holder keeps it open.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

int CVhVhc::getSetLumnetIntraValuesThread()
{
    VLOG(LS_TRACE, "VHC getSetLumnetIntraValues: START");
    const int fd = openComPort();
    if (fd == 0) {
        VLOG(LS_TRACE, "VHC getSetLumnetIntraValues: END (%d)", fd);
        return 1;
    }
    if (fd > 0) {
        VLOG(LS_TRACE, "VHC getSetLumnetIntraValues: Port Opened(%d)", fd);
        mKv = 0;
        mMa = 0;
        mExposureTimeMs = 0;
        mDap = 0.0;
        bool signal = false;
        unsigned char frame[lumnet::UNIT_FRAME_LEN];
        while (lumnetShouldRun()) {
            bool start = false;
            while (!start && readComPort(fd, frame, 1) == 1)
                start = frame[0] == lumnet::UNIT_SFD;
            if (!lumnetShouldRun())
                break;
            if (!start) {
                VLOG(LS_ERR, "VHC getSetLumnetIntraValues: ERROR, readComPort(SFD) failed");
                frame[0] = 0;
            }
            if (readComPort(fd, frame + 1, lumnet::UNIT_FRAME_LEN - 1) != lumnet::UNIT_FRAME_LEN - 1) {
                if (lumnetShouldRun())
                    VLOG(LS_ERR, "VHC getSetLumnetIntraValues: ERROR readComPort(message) failed");
                break;
            }
            if (frame[lumnet::UNIT_FRAME_LEN - 1] != lumnet::checksum(frame, lumnet::UNIT_FRAME_LEN - 1))
                continue;
            const bool blocked = mExposureBlocked != 0;
            const lumnet::UnitValues v = lumnet::decodeUnitFrame(frame);
            mUnitHandshake = v.handshake;
            mKv = v.kv;
            mMa = v.ma;
            if (v.isDap)
                mDap = v.dap;
            else
                mExposureTimeMs = v.exposureTimeMs;
            if (v.signal && !signal)
                mExposureLatch = true;
            signal = v.signal;
            unsigned char answer[lumnet::PC_FRAME_LEN];
            lumnet::buildAnswer(v, blocked, answer);
            if (writeComPort(fd, answer, lumnet::PC_FRAME_LEN) != lumnet::PC_FRAME_LEN)
                VLOG(LS_ERR, "VHC getSetLumnetIntraValues: writeComPort failed");
        }
    }
    if (mKv != 0 || mMa != 0 || mExposureTimeMs != 0)
        VLOG(LS_TRACE, "LUMNET: received kV = %d, mA = %d, expT = %d, DAP = %f", mKv.load(), mMa.load(),
             mExposureTimeMs.load(), mDap.load());
    closeComPort(fd);
    VLOG(LS_TRACE, "VHC getSetLumnetIntraValues: END (%d)", fd);
    return 1;
}

void CVhVhc::openIntra(int kind)
{
    if (!mUnitHandshake && mLumnetConnected != 2)
        return;
    if (kind == 1)
        mExposureBlocked = mHostExposureRequest == 1 ? 1 : (mExposuresAllowed > 0 ? 0 : 1);
    else if (kind == 2)
        mExposureBlocked = mHostExposureRequest == 2 ? 0 : 1;
}

void CVhVhc::fillMessageStructs(PC_TO_INTRA2& record) const
{
    std::memset(record.data, 0, sizeof record.data);
    record.data[0] = lumnet::PC_SFD;
    record.data[5] = mExposureBlocked != 0 ? 0 : lumnet::CTRL_RELEASE;
}

} // namespace vexil::vhc
