#pragma once
// The simulated control box that answers XML-RPC: a minimal HTTP/1.1 responder on 127.0.0.1
// (kernel-chosen port, path /RPC2, one request per connection, "Connection: close") that maps each
// method onto the command set of a ControlBoxSim, and the box's image data channel, another TCP
// listener on 127.0.0.1. Results have the shapes the library decomposes: "getStatus", "sensor.cmd"
// an int; "getVersion", "getMetaCal", "fpgaVersion" an array of one string; "getParams" (int, int,
// int, string); "getImagingParam(s)" (int, int); the others the int 0. Faults, foreign results and
// silence are scripted per method. A data connection gets its greeting ("[VHC]>" by default: the
// greeting plus one byte) and then the gain map after "getGainMap", or the image once the box fires.
// Both servers end by themselves after their lifetime; the destructor stops and joins them. The box's
// faults (ControlBoxSim::setFaults) play on the frames of the data channel; a silent handshake or a
// silenced program answers nothing.
#include "common/simIo.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/greetings.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::sim {

class ControlBoxXmlRpc {
public:
    struct Options {
        int lifetimeMs = 60000;
        // The pause between the two halves of a split greeting.
        int splitGapMs = 50;
        // 0: ports the kernel picks; the box's own are 80 and 39002.
        int httpPort = 0;
        int dataPort = 0;
        // The data port serves the line protocol's probe too, as the box does: until the box is
        // armed (state 7) a connection gets the prompt "VHC>" of a box that speaks XML-RPC only.
        bool promptWhileIdle = false;
    };

    // What a method call gets in place of its result.
    struct MethodReply {
        enum Kind { FAULT, VALUE, SILENT };
        Kind kind = FAULT;
        int code = 0;
        std::string text; // fault string, or the <value> element sent as the result

        static MethodReply fault(int code, const std::string& text) { return MethodReply{FAULT, code, text}; }
        static MethodReply value(const std::string& valueXml) { return MethodReply{VALUE, 0, valueXml}; }
        // The request is taken and never answered.
        static MethodReply silent() { return MethodReply{SILENT, 0, ""}; }
    };

    enum class DataGreeting {
        GREET,            // "[VHC]>", then the data when due
        GREET_THEN_CLOSE, // "[VHC]>", then an orderly close
        SPLIT,            // "[VH", a pause, "C]>"
        PROMPT,           // "VHC>" (the prompt of a box that only answers XML-RPC), then a close
        RAW,              // the given bytes, then the data when due
        NONE,             // nothing, then the data when due
    };

    explicit ControlBoxXmlRpc(ControlBoxSim& box);
    ControlBoxXmlRpc(ControlBoxSim& box, const Options& options);
    ~ControlBoxXmlRpc();
    ControlBoxXmlRpc(const ControlBoxXmlRpc&) = delete;
    ControlBoxXmlRpc& operator=(const ControlBoxXmlRpc&) = delete;

    void start();
    void stop();
    int httpPort() const { return m_http.port(); }
    int dataPort() const { return m_data.port(); }

    // Lasting (set) and one-shot (push) replies of a method.
    void setReply(const std::string& method, const MethodReply& r);
    void pushReply(const std::string& method, const MethodReply& r);
    void clearReply(const std::string& method);

    // Calls received in order, as "method(i1,i2,...)" with their integer parameters.
    std::vector<std::string> calls() const;
    int count(const std::string& method) const;
    // The User-Agent header of the last request.
    std::string userAgent() const;
    // Requests that were no XML-RPC call to /RPC2.
    std::string errors() const;

    void setDataGreeting(DataGreeting g, const std::string& raw = std::string());
    void pushDataGreeting(DataGreeting g, const std::string& raw = std::string());
    int dataConnections() const { return m_data.connections(); }

    static std::string intValue(long long v);
    static std::string stringValue(const std::string& s);
    static std::string arrayValue(const std::vector<std::string>& values);

private:
    void serveHttp(int fd);
    void serveData(int fd);
    // The response body of one call.
    std::string respond(const std::string& method, const std::vector<long long>& ints, bool& silent);
    bool expired() const;

    ControlBoxSim& m_box;
    Options m_options;
    io::ServeLoop m_http;
    io::ServeLoop m_data;

    mutable std::mutex m_mutex;
    std::map<std::string, MethodReply> m_set;
    std::map<std::string, std::deque<MethodReply>> m_once;
    std::vector<std::string> m_calls;
    std::string m_userAgent;
    std::string m_errors;
    Greetings<DataGreeting> m_greetings{DataGreeting::GREET};
};

} // namespace vexil::sim
