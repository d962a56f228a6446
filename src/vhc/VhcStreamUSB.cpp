#include "vhc/VhcStreamUSB.h"

#include "core/LogFile.h"
#include "platform/usb/serialModemFinder.h"
#include "vhc/vhcSleep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace vexil::vhc {

namespace {

// Waits look at the calling thread's stop request at least this often.
constexpr int WAIT_SLICE_MS = 50;
// The longest wait for the line to take a write.
constexpr int WRITE_WAIT_MS = 10000;
const char PROBE[] = "GET_STS";
constexpr int PROBE_LEN = 7;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

const char* const VhcStreamUSB::errText = "SERIAL/USB COMMUNICATION ERROR ";

VhcStreamUSB::VhcStreamUSB() : mFd(-1), mOriginalTTYAttrs(new termios()) {}

VhcStreamUSB::~VhcStreamUSB()
{
    mCmdBuffer.reset();
    mBulkDataBuffer.reset();
    if (mFd < 0)
        return;
    if (::tcflush(mFd, TCIOFLUSH) != 0)
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) flushing I/O #%d; %s", mFd, errno, std::strerror(errno));
    if (::tcdrain(mFd) != 0)
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) waiting for drain #%d; %s", mFd, errno, std::strerror(errno));
    if (::tcsetattr(mFd, TCSANOW, mOriginalTTYAttrs.get()) != 0)
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) resetting tty attributes #%d; %s", mFd, errno, std::strerror(errno));
    const int fd = mFd;
    closeDevice(false);
    VLOG(LS_TRACE, "VhcStream Dtor closed fd = %d", fd);
}

void VhcStreamUSB::closeDevice(bool restore)
{
    if (mFd < 0)
        return;
    if (restore)
        ::tcsetattr(mFd, TCSANOW, mOriginalTTYAttrs.get());
    // Exclusive use ends with this stream: the next open of the device must not be refused.
    ::ioctl(mFd, TIOCNXCL);
    ::close(mFd);
    mFd = -1;
    mPath.clear();
}

int VhcStreamUSB::init(int)
{
    if (!mCmdBuffer) {
        mCmdBuffer.reset(new (std::nothrow) char[CMD_BUFFER_SIZE]);
        if (!mCmdBuffer)
            VLOG(LS_ERR, "USB_ERROR: Could not allocate cmdBuffer.");
    }
    if (!mBulkDataBuffer) {
        mBulkDataBuffer.reset(new (std::nothrow) char[BULK_BUFFER_SIZE]);
        if (!mBulkDataBuffer) {
            VLOG(LS_ERR, "USB_ERROR: Could not allocate bulkDataBuffer.");
            return -2;
        }
    }
    if (mFd >= 0)
        return 0;
    ModemIterator it;
    FindModems(it);
    char path[MODEM_PATH_SIZE];
    return GetModemPath(it, path, sizeof path) == 0 ? 0 : -6;
}

int VhcStreamUSB::open(int) { return 0; }

int VhcStreamUSB::close() { return 0; }

int VhcStreamUSB::getError(int) { return 0; }

const char* VhcStreamUSB::getErrText(int) { return errText; }

bool VhcStreamUSB::FindModems(ModemIterator& it)
{
    it.finder = usb::serialModemFinder();
    it.paths.clear();
    it.next = 0;
    if (!it.finder->candidates(it.paths)) {
        VLOG(LS_ERR, "USB_ERROR: FindModems() IOServiceMatching returned a NULL dictionary.");
        it.paths.clear();
        return false;
    }
    return true;
}

int VhcStreamUSB::GetModemPath(ModemIterator& it, char* path, long maxLength)
{
    if (!it.finder || !path || maxLength <= 0)
        return 5;
    while (it.next < it.paths.size()) {
        const std::string& candidate = it.paths[it.next++];
        if (static_cast<long>(candidate.size()) >= maxLength || !it.finder->accepts(candidate))
            continue;
        std::memcpy(path, candidate.c_str(), candidate.size() + 1);
        mFd = OpenSerialPort(path);
        if (mFd < 0)
            continue;
        if (!::isatty(mFd)) {
            closeDevice(true);
            continue;
        }
        if (::tcflush(mFd, TCIOFLUSH) != 0)
            VLOG(LS_ERR, "USB_ERROR: (fd=%d) flushing I/O #%d; %s", mFd, errno, std::strerror(errno));

        // The box answers the status command with its acknowledgement, which begins with the name.
        bool match = false;
        const int sent = write(PROBE, PROBE_LEN);
        if (sent != PROBE_LEN) {
            VLOG(LS_ERR, "USB_ERROR: could not write GET_STS at init, %d bytes written", sent);
        } else {
            char answer[PROBE_LEN];
            int got = 0;
            while (got < PROBE_LEN) {
                const int n = read(answer + got, static_cast<unsigned>(PROBE_LEN - got), 0);
                if (n <= 0)
                    break;
                got += n;
            }
            if (got != PROBE_LEN)
                VLOG(LS_ERR, "USB_ERROR: read %d bytes for GET_STS cmd at init.", got);
            else
                match = std::memcmp(answer, PROBE, PROBE_LEN) == 0;
        }
        if (match) {
            mPath = candidate;
            VLOG(LS_TRACE, "Found Dallow device, path: %s, fd = %d", path, mFd);
            // The rest of the acknowledgement is not wanted.
            if (::tcflush(mFd, TCIOFLUSH) != 0)
                VLOG(LS_ERR, "USB_ERROR: (fd=%d) flushing I/O #%d; %s", mFd, errno, std::strerror(errno));
            return 0;
        }
        closeDevice(true);
    }
    return 5;
}

int VhcStreamUSB::OpenSerialPort(const char* path)
{
    if (!path)
        return -1;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fd <= 2) {
        // A standard stream's number: the host's streams were closed; never talk to the box there.
        ::close(fd);
        return -1;
    }
    auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (::ioctl(fd, TIOCEXCL) != 0) {
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) setting TIOCEXCL: #%d; %s", fd, errno, std::strerror(errno));
        return fail();
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) clearing O_NONBLOCK: #%d; %s", fd, errno, std::strerror(errno));
        ::ioctl(fd, TIOCNXCL);
        return fail();
    }
    termios t;
    if (::tcgetattr(fd, &t) != 0) {
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) getting tty attributes: #%d; %s", fd, errno, std::strerror(errno));
        ::ioctl(fd, TIOCNXCL);
        return fail();
    }
    *mOriginalTTYAttrs = t;
    // Raw bytes both ways; the speed and everything not named stay as the device had them.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    t.c_oflag = 0;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG | ICANON | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 4;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        VLOG(LS_ERR, "USB_ERROR: (fd=%d) Failed setting tty attributes:", fd);
        ::ioctl(fd, TIOCNXCL);
        return fail();
    }
    return fd;
}

int VhcStreamUSB::read(char* buffer, unsigned length, unsigned)
{
    if (!buffer || mFd < 0)
        return ERR_READ;
    if (length == 0)
        return 0;
    const size_t len = std::min<unsigned>(length, INT_MAX);
    // The line's own wait (VTIME), taken in slices so that a device thread's stop request ends it.
    const long long deadline = nowMs() + LINE_WAIT_MS;
    int err = 0;
    for (;;) {
        if (stopRequested())
            return READ_STOPPED;
        // Bytes already in the line's buffer are taken at once: a poll on a terminal first waits for
        // the driver's pending input work, which costs more than the read during a bulk transfer.
        int queued = 0;
        if (::ioctl(mFd, FIONREAD, &queued) == 0 && queued > 0) {
            const ssize_t n = ::read(mFd, buffer, len);
            if (n > 0)
                return static_cast<int>(n);
        }
        const long long left = deadline - nowMs();
        if (left <= 0)
            return 0;
        pollfd p{mFd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            continue;
        const ssize_t n = ::read(mFd, buffer, len);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            err = errno;
            break;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // A hung-up line reads as end of file at once: the device is gone.
            err = EIO;
            break;
        }
    }
    const int code = usb::SerialModemFinder::mapError(err, ERR_READ);
    if (code == ERR_DISCONNECTED)
        VLOG(LS_ERR, "USB_ERROR: USB disconnected at read()");
    VLOG(LS_ERR, "USB_ERROR: read() error #%d; %s", err, std::strerror(err));
    return code;
}

int VhcStreamUSB::write(const char* data, unsigned length)
{
    if ((!data && length > 0) || mFd < 0)
        return ERR_WRITE;
    // A line that takes nothing (a stalled device) is given up after the wait-mode limit; a hung-up
    // line reports itself as writable and fails in the write.
    int err = 0;
    const long long deadline = nowMs() + WRITE_WAIT_MS;
    for (;;) {
        pollfd p{mFd, POLLOUT, 0};
        const long long left = deadline - nowMs();
        const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS))) : 0;
        if (r > 0)
            break;
        if (r < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        if (left <= 0 || stopRequested()) {
            err = ETIMEDOUT;
            break;
        }
    }
    ssize_t n = -1;
    if (err == 0) {
        do {
            n = ::write(mFd, data, std::min<unsigned>(length, INT_MAX));
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            return static_cast<int>(n);
        err = errno;
    }
    const int code = usb::SerialModemFinder::mapError(err, ERR_WRITE);
    if (code == ERR_DISCONNECTED)
        VLOG(LS_ERR, "USB_ERROR: USB disconnected at write()");
    VLOG(LS_ERR, "USB_ERROR: write() error #%d; %s", err, std::strerror(err));
    return code;
}

} // namespace vexil::vhc
