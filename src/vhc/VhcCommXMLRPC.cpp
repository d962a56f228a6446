/*
 * Carries out the box's commands as XML-RPC calls that look synchronous to the caller, and reads
 * bulk data from a separate TCP socket. initSession() comes first: it builds the URL, creates the
 * client and tests the link with a status call. Commands run through call(), and those with an
 * answer hand it to decompose(), which converts it and frees it. The data channel is opened,
 * greeted and read in that order, using the host stored by initSession(). What the commands learn
 * about the sensor (size, FPGA version, image expected) decides whether receiveBulkData() turns
 * columns into rows.
 */
#include "vhc/VhcCommXMLRPC.h"
#include "vhc/VhcCommXMLRPCTestSeam.h"
#include "vhc/columnImage.h"

#include "core/LogFile.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"
#include "vhc/vhcSleep.h"
#include "vhc/vhcSleepTestSeam.h"
#include "vhc/xmlRpcAnswer.h"

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace vexil::vhc {

namespace {

// Waits look at the calling thread's stop request at least this often.
constexpr int WAIT_SLICE_MS = 50;
// A call in progress looks at it more often: abandoning the call takes one more slice.
constexpr int CALL_SLICE_MS = 20;
// handShake() wants these bytes from a single recv and compares no more than this many.
constexpr int GREETING_LEN = 6;
const char* const APP_NAME = "Varnholt VEXIL";
const char* const APP_VERSION = "16";

// Guards the two port overrides, where 0 means none. The constructor reads them once, so a change
// reaches only instances built later.
std::mutex g_seamMutex;
int g_rpcPort = 0;
int g_dataPort = 0;

// Steady clock, so that setting the system time cannot stretch or cut a deadline.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The box's host goes into a URL: a name or dotted address only.
bool plainHost(const char* host)
{
    if (!*host)
        return false;
    for (const char* p = host; *p; ++p) {
        const char c = *p;
        // Characters such as ':', '/' and '@' are refused because they would change the URL's
        // port, path or user part: "box/x" fails at the slash.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    }
    return true;
}

// What the response handler hands back to the waiting call.
struct Pending {
    bool done = false;
    bool fault = false;
    int faultCode = 0;
    std::string faultText;
    // Once set, a counted reference that call() must either release or hand to its caller.
    xmlrpc_value* result = nullptr;
};

// Runs inside the event loop that call() drives. The user pointer is a Pending on call()'s stack,
// so call() may not return from a started request before this has run.
void onResponse(const char*, const char*, xmlrpc_value*, void* user, xmlrpc_env* fault, xmlrpc_value* result)
{
    auto* p = static_cast<Pending*>(user);
    if (fault && fault->fault_occurred) {
        p->fault = true;
        p->faultCode = fault->fault_code;
        // Copied, because the fault's text belongs to the library and is needed after the handler
        // has returned.
        p->faultText = fault->fault_string ? fault->fault_string : "";
    } else if (result) {
        // The client releases its reference after this handler.
        xmlrpc_INCREF(result);
        p->result = result;
    }
    // Set on every path, fault or not: the loop in call() ends on nothing else.
    p->done = true;
}

} // namespace

// Keeps the xmlrpc-c types out of the header. The environment is valid from constructor to
// destructor, but the client is not destroyed here: closeSession() has to do that first.
struct VhcCommXMLRPC::Rpc {
    xmlrpc_env mEnv;
    xmlrpc_client* mClient = nullptr;
    // Raised to abandon the call in progress.
    int interrupt = 0;

    Rpc() { xmlrpc_env_init(&mEnv); }
    ~Rpc() { xmlrpc_env_clean(&mEnv); }
    // Frees the last fault's text and makes the environment usable again. A fault must therefore
    // be logged before the next call or conversion, since both begin with this.
    void cleanInit()
    {
        xmlrpc_env_clean(&mEnv);
        xmlrpc_env_init(&mEnv);
    }
};

// The flag for "startImaging" starts at 1 and drops to 0 only when getVersion() fails.
VhcCommXMLRPC::VhcCommXMLRPC()
    : mRpc(new Rpc), mClientSetUp(false), mUseStartImaging(1), mDataSocket(-1),
      mRpcPort(seam::xmlRpcPort(HTTP_PORT)), mDataPort(seam::xmlRpcDataPort(DATA_PORT))
{
    // With an empty host, a reconnect() before the first session ends with 2, as plainHost()
    // refuses it.
    std::memset(mUrl, 0, sizeof mUrl);
    std::memset(mHost, 0, sizeof mHost);
}

// The session is closed while mRpc still exists, because the client holds the address of its
// interrupt flag.
VhcCommXMLRPC::~VhcCommXMLRPC()
{
    VLOG(LS_TRACE, "~VhcCommXMLRPC()");
    closeSession();
    closeDataSocket();
}

// ---- calls

bool VhcCommXMLRPC::call(const char* method, void** result, const char* format, ...)
{
    mRpc->cleanInit();
    if (result)
        *result = nullptr;
    // Without a session the fault is made by hand, so that callers can log it like one from the
    // library.
    if (!mRpc->mClient) {
        xmlrpc_env_set_fault(&mRpc->mEnv, XMLRPC_INTERNAL_ERROR, "No XML-RPC client");
        return false;
    }
    Pending p;
    // A flag left raised would abandon this new call at once.
    mRpc->interrupt = 0;
    va_list args;
    va_start(args, format);
    // Only starts the request; the answer arrives through onResponse() while the loop below runs.
    // A fault at this point means there is nothing to wait for.
    xmlrpc_client_start_rpcf_va(&mRpc->mEnv, mRpc->mClient, mUrl, method, onResponse, &p, format, args);
    va_end(args);
    if (mRpc->mEnv.fault_occurred)
        return false;
    // In slices, so that a stop request abandons the call; the handler runs before the loop ends in
    // any case (the transport's time limit ends every call).
    while (!p.done) {
        // Raising the flag does not leave the loop. The client notices it and ends the call, and
        // the handler then sets done, so p is no longer in use when this method returns.
        if (!mRpc->interrupt && stopRequested())
            mRpc->interrupt = 1;
        xmlrpc_client_event_loop_finish_timeout(mRpc->mClient, CALL_SLICE_MS);
    }
    mRpc->interrupt = 0;
    if (p.fault) {
        // Copied into the environment so that a fault from the box and one from starting the call
        // are logged from the same place.
        xmlrpc_env_set_fault(&mRpc->mEnv, p.faultCode, p.faultText.c_str());
        if (p.result)
            xmlrpc_DECREF(p.result);
        return false;
    }
    // The reference passes to the caller, who frees it through decompose() or releaseResult(). A
    // caller that gave no result pointer has it released here.
    if (result)
        *result = p.result;
    else if (p.result)
        xmlrpc_DECREF(p.result);
    return true;
}

void VhcCommXMLRPC::releaseResult(void* result)
{
    if (result)
        xmlrpc_DECREF(static_cast<xmlrpc_value*>(result));
}

// Logs under the name of the command that called it, passed as func, and leaves the fault in the
// environment.
bool VhcCommXMLRPC::callLogged(const char* func, const char* method, int arg, void** result, const char* failLog)
{
    if (call(method, result, "(i)", arg))
        return true;
    LogFile::printMsg(LS_WARN, func, __FILE__, __LINE__, "%s", failLog);
    printXMLRPCfault();
    return false;
}

// The value is released whether or not the conversion worked, so convert must copy out what it
// needs. 37 marks an answer that could not be converted, as opposed to 2 for a call that failed.
template <typename Convert>
int VhcCommXMLRPC::decompose(const char* func, void* result, const char* failLog, Convert convert)
{
    mRpc->cleanInit();
    const bool ok = convert(&mRpc->mEnv, static_cast<xmlrpc_value*>(result));
    releaseResult(result);
    if (ok)
        return 1;
    if (failLog)
        LogFile::printMsg(LS_WARN, func, __FILE__, __LINE__, "%s", failLog);
    printXMLRPCfault();
    return 37;
}

void VhcCommXMLRPC::printXMLRPCfault()
{
    const xmlrpc_env& e = mRpc->mEnv;
    VLOG(LS_WARN, "VHC: XMLRPC_FAULT_CODE: %d.", e.fault_code);
    // In double quotes, as the printable form writes it.
    VLOG(LS_WARN, "%s", xmlrpcanswer::faultText(e.fault_string).c_str());
}

// ---- session

int VhcCommXMLRPC::initSession(const char* host, unsigned)
{
    VLOG(LS_TRACE, "");
    // A null host becomes an empty one, which is refused below.
    const std::string h = host ? host : "";
    // Closing first keeps the library's global setup and teardown in pairs when a session is
    // opened twice.
    if (mClientSetUp)
        closeSession();
    if (!plainHost(h.c_str()) ||
        std::snprintf(mUrl, sizeof mUrl, "http://%s:%d/RPC2", h.c_str(), mRpcPort) >= static_cast<int>(sizeof mUrl)) {
        VLOG(LS_ERR, "VHC: no usable XML-RPC host: %s", utils::makePrintableStr(h.substr(0, 99)).c_str());
        mUrl[0] = '\0';
        return 2;
    }
    // Fits for certain, as the longer URL did. reconnect() and the data channel both take the host
    // from here.
    std::snprintf(mHost, sizeof mHost, "%s", h.c_str());

    mRpc->cleanInit();
    xmlrpc_client_setup_global_const(&mRpc->mEnv);
    if (mRpc->mEnv.fault_occurred) {
        printXMLRPCfault();
        return 2;
    }
    // Set before the client exists: if creating it fails, closeSession() still undoes the global
    // setup.
    mClientSetUp = true;

    // The transport's time limit bounds every call.
    xmlrpc_curl_xportparms curl;
    std::memset(&curl, 0, sizeof curl);
    curl.timeout = CALL_LIMIT_MS;
    xmlrpc_clientparms parms;
    std::memset(&parms, 0, sizeof parms);
    parms.transport = "curl";
    parms.transportparmsP = &curl;
    // Tells the library that the fields up to timeout are filled in. Setting a later field of the
    // structure needs a larger size here, or it is ignored.
    parms.transportparm_size = XMLRPC_CXPSIZE(timeout);
    xmlrpc_client_create(&mRpc->mEnv, XMLRPC_CLIENT_NO_FLAGS, APP_NAME, APP_VERSION, &parms,
                         XMLRPC_CPSIZE(transportparm_size), &mRpc->mClient);
    if (mRpc->mEnv.fault_occurred) {
        // Null makes closeSession() skip the destroy and do only the teardown.
        mRpc->mClient = nullptr;
        printXMLRPCfault();
        closeSession();
        return 2;
    }
    // From here on the client watches this flag, which call() raises on a stop request.
    xmlrpc_client_set_interrupt(mRpc->mClient, &mRpc->interrupt);
    int status = 0;
    // The status itself is dropped; what counts is whether the box answered. On 2 or 37 the client
    // stays set up until closeSession().
    return getStatus(status);
}

// May be called at any time, also twice, and always gives 1. The client goes before the global
// teardown it depends on. The data socket is left alone.
int VhcCommXMLRPC::closeSession()
{
    VLOG(LS_TRACE, "");
    if (mClientSetUp) {
        if (mRpc->mClient)
            xmlrpc_client_destroy(mRpc->mClient);
        xmlrpc_client_teardown_global_const();
        mRpc->mClient = nullptr;
        mClientSetUp = false;
    }
    return 1;
}

// The result is that of initSession(), so 1 means the box has answered a status call. That call
// also wipes the environment, which is why commands log their fault before coming here.
int VhcCommXMLRPC::reconnect()
{
    closeSession();
    const std::string host = mHost;
    return initSession(host.c_str(), RECONNECT_WAIT_MS);
}

// ---- commands

int VhcCommXMLRPC::getStatus(int& status)
{
    VLOG(LS_TRACE, "");
    // A failed call leaves -1 with the caller.
    status = -1;
    void* r = nullptr;
    if (!call("getStatus", &r, "(i)", 1)) {
        printXMLRPCfault();
        mRpc->cleanInit();
        return 2;
    }
    const int rc = decompose(__func__, r, nullptr,
                             [&](xmlrpc_env* env, xmlrpc_value* v) { return xmlrpcanswer::toInt(env, v, status); });
    mRpc->cleanInit();
    return rc;
}

int VhcCommXMLRPC::sensorCmd(int cmd, int* reply)
{
    VLOG(LS_TRACE, "");
    void* r = nullptr;
    if (!callLogged(__func__, "sensor.cmd", cmd, &r, "XMLRPC fault."))
        return 2;
    // Converted into a local first, so the caller's reply changes only on success. A null reply is
    // allowed.
    int v = 0;
    const int rc = decompose(__func__, r, "VHC XMLRPC_ERROR in decompose",
                             [&](xmlrpc_env* env, xmlrpc_value* val) { return xmlrpcanswer::toInt(env, val, v); });
    if (rc == 1 && reply)
        *reply = v;
    return rc;
}

// A failed first call leads to a new session and one try with the shorter command: (1, 2, 3, 4, 5,
// 0) goes out again as (3, 4, 5, 0). If the new session has no client, that second call fails by
// itself, so the result of reconnect() is not needed.
int VhcCommXMLRPC::setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag)
{
    VLOG(LS_TRACE, "");
    if (call("setParameters", nullptr, "(iiiiii)", p1, p2, p3, p4, p5, darkFlag))
        return 1;
    printXMLRPCfault();
    reconnect();
    // Older boxes take the three exposure values and the flag only.
    if (call("setParams", nullptr, "(iiii)", p3, p4, p5, darkFlag))
        return 1;
    VLOG(LS_WARN, "VHC: XMLRPC fault %d", 0);
    printXMLRPCfault();
    return 2;
}

int VhcCommXMLRPC::setReady()
{
    VLOG(LS_TRACE, "");
    if (call("setReady", nullptr, "(i)", 1)) {
        // Arms the turning of columns in receiveBulkData() for the data that follows.
        mImageExpected = true;
        return 1;
    }
    VLOG(LS_TRACE, "VHC: XMLRPC fault setReady %d", 2);
    printXMLRPCfault();
    return 2;
}

int VhcCommXMLRPC::startImaging()
{
    VLOG(LS_TRACE, "");
    // After a failed getVersion() the flag is 0, and "setReady" starts the image instead.
    const bool start = mUseStartImaging == 1;
    if (call(start ? "startImaging" : "setReady", nullptr, "(i)", 1)) {
        if (start)
            VLOG(LS_TRACE, "VHC: startImaging sent");
        mImageExpected = true;
        return 1;
    }
    VLOG(LS_WARN, start ? "XMLRPC FAULT startImaging" : "XMLRPC FAULT setReady");
    printXMLRPCfault();
    return 2;
}

int VhcCommXMLRPC::breakImaging()
{
    VLOG(LS_TRACE, "");
    if (call("breakImaging", nullptr, "(i)", 1))
        return 1;
    printXMLRPCfault();
    return 2;
}

// Neither argument is used: the call only asks for the map, and its bytes are read from the data
// channel.
int VhcCommXMLRPC::getGainMap(unsigned short*, unsigned)
{
    VLOG(LS_TRACE, "");
    if (call("getGainMap", nullptr, "(i)", 1)) {
        // The map comes as the box keeps it, never turned.
        mImageExpected = false;
        return 1;
    }
    VLOG(LS_TRACE, "XMLRPC FAULT getGainMap");
    printXMLRPCfault();
    return 2;
}

int VhcCommXMLRPC::getVersion(char* text, unsigned size)
{
    VLOG(LS_TRACE, "");
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in getVersion parameter");
        return 12;
    }
    void* r = nullptr;
    if (!call("getVersion", &r, "(i)", 1)) {
        // A box without the version call has no "startImaging" either.
        mUseStartImaging = 0;
        printXMLRPCfault();
        const int rc = reconnect();
        // 36 says that the box is reachable again although the version call failed; otherwise the
        // code of the failed reconnect is returned.
        return rc == 1 ? 36 : rc;
    }
    // Set before the text is converted: the box knows the call, even if its answer then gives 37.
    mUseStartImaging = 1;
    return decompose(__func__, r, "VHC XMLRPC_ERROR in decompose", [&](xmlrpc_env* env, xmlrpc_value* v) {
        return xmlrpcanswer::toText(env, v, text, size, TEXT_MAX);
    });
}

int VhcCommXMLRPC::getMetaCal(char* text, unsigned size)
{
    VLOG(LS_TRACE, "");
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in GET_MET parameter");
        return 12;
    }
    void* r = nullptr;
    if (!callLogged(__func__, "getMetaCal", 1, &r, "XMLRPC FAULT getMetaCal"))
        return 2;
    return decompose(__func__, r, "VHC XMLRPC_ERROR in metacal decompose", [&](xmlrpc_env* env, xmlrpc_value* v) {
        return xmlrpcanswer::toText(env, v, text, size, METACAL_MAX);
    });
}

int VhcCommXMLRPC::getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size)
{
    VLOG(LS_TRACE, "");
    if (!type || !width || !height || !text || size == 0) {
        VLOG(LS_ERR, "Null pointer in getParams parameter");
        return 12;
    }
    void* r = nullptr;
    if (!callLogged(__func__, "getParams", 1, &r, "VHC XMLRPC_ERROR in getParams"))
        return 2;
    const int rc = decompose(__func__, r, "VHC XMLRPC_ERROR in decompose", [&](xmlrpc_env* env, xmlrpc_value* v) {
        return xmlrpcanswer::toSensorParams(env, v, type, width, height, text, size, TEXT_MAX);
    });
    if (rc != 1)
        return rc;
    // The sizes as the line protocol takes them, so that a frame has one orientation on every link:
    // a box that names the smaller size first has a sensor that sends its columns.
    if (*width < *height) {
        // A box reporting 1500 x 2000 is stored as 2000 x 1500. If no FPGA version is known yet,
        // 144 is assumed, the lowest value that makes receiveBulkData() turn columns. A version
        // already read is kept, and one read later replaces the 144.
        std::swap(*width, *height);
        if (mFpgaVersion == 0)
            mFpgaVersion = 144;
    }
    // A size that is not positive is stored as 0, which switches the turning off.
    mImageWidth = *width > 0 ? static_cast<unsigned short>(*width) : 0;
    mImageHeight = *height > 0 ? static_cast<unsigned short>(*height) : 0;
    return rc;
}

int VhcCommXMLRPC::getFPGAVersion(char* text, unsigned size)
{
    VLOG(LS_TRACE, "");
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in fpgaVersion parameter");
        return 12;
    }
    void* r = nullptr;
    if (!callLogged(__func__, "fpgaVersion", 1, &r, "VHC XMLRPC_ERROR in fpgaVersion"))
        return 2;
    const int rc = decompose(__func__, r, "VHC XMLRPC_ERROR in decompose", [&](xmlrpc_env* env, xmlrpc_value* v) {
        return xmlrpcanswer::toText(env, v, text, size, TEXT_MAX);
    });
    // The text is read as hexadecimal: "90" is 144 and means columns, "8F" is 143 and means rows.
    // Text that does not start with a hexadecimal number keeps the former version, and the call
    // still succeeds.
    unsigned v = 0;
    if (rc == 1 && std::sscanf(text, "%x", &v) == 1)
        mFpgaVersion = static_cast<unsigned short>(v);
    return rc;
}

int VhcCommXMLRPC::getImagingParams(int* first, unsigned* second)
{
    VLOG(LS_TRACE, "");
    if (!first || !second) {
        VLOG(LS_ERR, "Null pointer in getImagingParams parameter");
        return 12;
    }
    void* r = nullptr;
    // The command is tried under two names, "getImagingParam" and then, over a new session,
    // "getImagingParams".
    if (!call("getImagingParam", &r, "(i)", 1)) {
        printXMLRPCfault();
        reconnect();
        VLOG(LS_TRACE, "VHC: getImagingParam failed, try again...");
        if (!call("getImagingParams", &r, "(i)", 1)) {
            // No values are made up: the caller keeps what it had.
            VLOG(LS_WARN, "VHC XMLRPC_ERROR getImagingParams");
            printXMLRPCfault();
            // Leaves a fresh session for the next command; this one has failed whatever the
            // outcome.
            reconnect();
            return 2;
        }
    }
    return decompose(__func__, r, "VHC XMLRPC_ERROR in decompose", [&](xmlrpc_env* env, xmlrpc_value* v) {
        return xmlrpcanswer::toImagingParams(env, v, first, second);
    });
}

// ---- data channel

void VhcCommXMLRPC::setDataSocket(int fd)
{
    // Takes ownership of fd, after closing the socket held before.
    closeDataSocket();
    mDataSocket = fd;
}

void VhcCommXMLRPC::closeDataSocket()
{
    // The exchange hands the descriptor to one caller only. With two threads closing at once, a
    // second close could otherwise hit a number already given to another file.
    const int fd = mDataSocket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int VhcCommXMLRPC::initImageTransferPipeLine()
{
    VLOG(LS_TRACE, "VhcCommXMLRPC initImageTransferPipeLine");
    closeDataSocket();
    // Drops an image left half received. mColumnsGot returns to 0 only here, so each image that is
    // to be turned needs the pipeline opened anew.
    mColumns.reset();
    mColumnsGot = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VLOG(LS_TRACE, "VHC: error: socket()");
        return 32;
    }
    if (fd <= 2) {
        // A standard stream's number: the host's streams were closed; take another one.
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::close(fd);
        // The second socket was opened while the first was still held: the system gives out the
        // lowest free number, so closing first would have brought the same one back.
        if (other < 0 || other <= 2) {
            if (other >= 0)
                ::close(other);
            VLOG(LS_ERR, "VHC: error: socket()");
            return 32;
        }
        fd = other;
    }
    // Closes the local descriptor; mDataSocket still holds -1 at this point, so nobody else knows
    // the socket.
    auto fail = [fd] {
        VLOG(LS_ERR, "VHC: server thread error: connect [0x%X]", 999);
        ::close(fd);
        return 32;
    };
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(mDataPort));
    // Takes a dotted IPv4 address only. A host name serves for the calls but ends here with 32.
    if (inet_pton(AF_INET, mHost, &addr.sin_addr) != 1)
        return fail();
    // Non-blocking, so that the connect keeps the TCP client's limit and a stop request ends it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means that the connect goes on in the background; other errors are final.
        if (errno != EINPROGRESS)
            return fail();
        const long long deadline = nowMs() + tcp::TcpClient::DEFAULT_CONNECT_TIMEOUT_MS;
        for (;;) {
            if (stopRequested())
                return fail();
            const long long left = deadline - nowMs();
            if (left <= 0)
                return fail();
            pollfd p{fd, POLLOUT, 0};
            // Waits for the shorter of the time left and one slice: with 20 ms left it waits 20
            // ms, not 50.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
            if (r < 0 && errno != EINTR)
                return fail();
            if (r > 0)
                break;
        }
        // Writable means that the connect has finished, not that it worked; a refused connection
        // shows up only in SO_ERROR.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return fail();
    }
    // Back to the blocking mode the socket was made with, as the non-blocking one was for the
    // connect alone.
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return fail();
    // Published only once connected, so a thread reading mDataSocket sees -1 or a usable
    // connection.
    mDataSocket = fd;
    return 1;
}

int VhcCommXMLRPC::DataWaiting(int socket)
{
    const long long deadline = nowMs() + DATA_WAIT_MS;
    for (;;) {
        if (stopRequested()) {
            errno = EINTR;
            return -1;
        }
        // Measured against a fixed deadline, so waits broken by signals do not add up beyond the
        // 900 ms.
        const long long left = deadline - nowMs();
        if (left <= 0)
            return 0;
        pollfd p{socket, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        if (r < 0 && errno == EINTR)
            continue;
        // Above 0 also covers a closed or failed connection, which the caller's recv then reports.
        if (r != 0)
            return r;
    }
}

int VhcCommXMLRPC::handShake(const char* expected, int length)
{
    VLOG(LS_TRACE, "VhcCommXMLRPC handShake");
    const int fd = mDataSocket;
    // A length of 10 is cut to 6 and a negative one raised to 0. With 0, any six bytes are
    // accepted.
    const int n = std::max(0, std::min(length, GREETING_LEN));
    const long long limit = seam::scaledMs(GREETING_LIMIT_MS);
    const long long start = nowMs();
    for (;;) {
        // Looked at only between waits of 900 ms. With the unscaled limit of 5000 ms, a silent box
        // is given up at about 5.4 s, after the sixth wait.
        if (nowMs() - start >= limit) {
            VLOG(LS_ERR, "VHC: no response within %lld ms", limit);
            return 32;
        }
        const int w = fd < 0 ? -1 : DataWaiting(fd);
        if (w < 0) {
            if (!stopRequested())
                VLOG(LS_ERR, "VHC: server thread error: select [0x%X]", 999);
            return 32;
        }
        if (w == 0)
            continue;
        char buf[GREETING_LEN];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got == GREETING_LEN) {
            // The length check keeps memcmp from reading past the end of a shorter expected text.
            // A null text matches only when n is 0.
            if (n == 0 || (expected && std::strlen(expected) >= static_cast<size_t>(n) &&
                           std::memcmp(buf, expected, static_cast<size_t>(n)) == 0)) {
                VLOG(LS_TRACE, "VHC: received response OK");
                return 1;
            }
            VLOG(LS_ERR, "VHC: received response is bad");
            return 32;
        }
        if (got == 0) {
            VLOG(LS_ERR, "VHC: server thread error: recv = 0");
            return 32;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            VLOG(LS_ERR, "VHC: server thread error: recv < 0");
            return 32;
        }
        // A piece of a greeting is not a greeting: dropped, the wait goes on.
    }
}

// Takes up to 900 ms. Silence is a success with pending false, while a missing socket, an error or
// a stop request gives 32. Pending is also true when the box has closed the connection, unlike in
// dataArrived().
int VhcCommXMLRPC::checkIfDataToReceive(bool* pending)
{
    if (!pending)
        return 12;
    *pending = false;
    const int fd = mDataSocket;
    const int w = fd < 0 ? -1 : DataWaiting(fd);
    if (w < 0) {
        VLOG(LS_ERR, "VHC: server thread error: select [0x%X]", 999);
        return 32;
    }
    *pending = w > 0;
    return 1;
}

// Does not wait, and only peeks, so the byte is still there for receiveBulkData().
bool VhcCommXMLRPC::dataArrived()
{
    const int fd = mDataSocket;
    char byte;
    // Bytes only: a channel the box closed is no frame.
    return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Delivers what one recv brings, so a caller collects an image over several calls, moving buffer
// forward by the bytes received so far. Failures of the channel return 1 with received at -1, and
// a closed connection gives 0, so received must be checked as well as the return value.
int VhcCommXMLRPC::receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs)
{
    int dummy = 0;
    if (!received)
        received = &dummy;
    *received = 0;
    if (!buffer)
        return 12;
    if (length <= 0)
        return 100;
    const int fd = mDataSocket;
    if (fd < 0) {
        *received = -1;
        return 1;
    }
    // The receive waits for its data at most timeoutMs (0: without limit), ending at once on a stop
    // request.
    const long long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    for (;;) {
        if (stopRequested()) {
            *received = -1;
            return 1;
        }
        // Without a deadline the loop still wakes after each slice to look for a stop request.
        int slice = WAIT_SLICE_MS;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0) {
                VLOG(LS_ERR, "VHC: no image data within %u ms", timeoutMs);
                *received = -1;
                return 1;
            }
            slice = static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, slice);
        if (r < 0 && errno != EINTR) {
            *received = -1;
            return 1;
        }
        if (r > 0)
            break;
    }
    // A sensor that sends its columns (FPGA above 143) fills a buffer of its own; the last piece turns
    // the whole image into rows at the start of the caller's buffer, which the pieces before filled.
    const std::size_t columnBytes = 2u * mImageWidth * mImageHeight;
    // Collecting starts only if the rest of the image fits into length, as the finished rows go
    // into the caller's buffer. At 2000 x 1500 the image has 6,000,000 bytes. The stored sizes are
    // at most 32767, so the unsigned product cannot overflow.
    const bool columns = mImageExpected && mFpgaVersion > 143 && columnBytes > 0 &&
                         mColumnsGot < columnBytes && columnBytes - mColumnsGot <= static_cast<std::size_t>(length);
    if (columns && !mColumns) {
        // Made at the first piece and kept across calls. Running out of memory is reported as 22
        // instead of an exception.
        mColumns.reset(new (std::nothrow) char[columnBytes]);
        if (!mColumns) {
            *received = -1;
            return 22;
        }
    }
    char* const dest = columns ? mColumns.get() + mColumnsGot : buffer;
    // Stops at the end of the image, so bytes that follow it stay in the socket for the next call.
    const std::size_t room = columns ? columnBytes - mColumnsGot : static_cast<std::size_t>(length);
    ssize_t n;
    do {
        n = ::recv(fd, dest, room, 0);
    } while (n < 0 && errno == EINTR);
    *received = static_cast<int>(n);
    if (columns && n > 0) {
        const std::size_t before = mColumnsGot;
        mColumnsGot += static_cast<std::size_t>(n);
        if (mColumnsGot == columnBytes) {
            // Going back by the bytes of the earlier pieces finds the image's start: after
            // 4,000,000 bytes the last call gets buffer at that offset, and before is 4,000,000.
            // Until this point the caller's buffer holds nothing of the image.
            columnsToRows(reinterpret_cast<const uint16_t*>(mColumns.get()),
                          reinterpret_cast<uint16_t*>(buffer - before), mImageWidth, mImageHeight);
            mColumns.reset();
            mImageExpected = false;
        }
    }
    return 1;
}

int VhcCommXMLRPC::closeImageTransferPipeLine()
{
    closeDataSocket();
    return 1;
}

int VhcCommXMLRPC::whichProtocol() { return 32; }

// The same code that the data channel's methods return when their socket is missing or fails.
int VhcCommXMLRPC::getNoConnectionErrCode() const { return 32; }

// Tells that the client is set up, not that the box still answers.
bool VhcCommXMLRPC::linkUp() const { return mClientSetUp; }

namespace seam {

// Must be called before the instance under test is built, since the constructor takes the port
// then.
void setXmlRpcPort(int port)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_rpcPort = port;
}

void resetXmlRpcPort() { setXmlRpcPort(0); }

int xmlRpcPort(int asked)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    // Only a positive override counts; with 0 the caller's own port comes back, such as 80.
    return g_rpcPort > 0 ? g_rpcPort : asked;
}

void setXmlRpcDataPort(int port)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_dataPort = port;
}

void resetXmlRpcDataPort() { setXmlRpcDataPort(0); }

// Works like xmlRpcPort(), with its own override, so a test can move either port alone.
int xmlRpcDataPort(int asked)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    return g_dataPort > 0 ? g_dataPort : asked;
}

} // namespace seam

} // namespace vexil::vhc
