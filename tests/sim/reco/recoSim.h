#pragma once
// Simulated reconstruction PC: a TCP server on 127.0.0.1 (kernel-chosen port) that speaks the
// reconstruction link's tagged binary protocol. Connections are served one after the other; the
// server ends by itself after a number of connections or a lifetime, and the destructor stops and
// joins its thread.
//
// Its script: MSG_INIT, MSG_PATIENTID and MSG_SET_LAYER_PARAMS are each answered with MSG_STATUS; after
// the layer parameters it sends its own MSG_SET_LAYER_PARAMS, MSG_METADATA, the preview in column
// segments, the centre layer unrequested and MSG_CALC_STATUS (all layers and, when configured, the auto
// layer computed). Each MSG_REQUEST_LAYER and MSG_REQUEST_AUTOLAYER is answered with its layer;
// MSG_CANCEL is taken; MSG_EXIT closes the connection.
//
//   RecoSim sim;
//   sim.pushFault(-1, RecoSim::Fault::IGNORE);   // the first request of wire depth -1 goes unanswered
//   sim.start();
//   ... reco.connect(Url("127.0.0.1", sim.port()), 0); reco.init(LAYER_MODE_MULTI, true) ...
//   EXPECT_EQ(sim.requests(), (std::vector<int>{-1, 1, -2, 2, -3, 3, -4, 4, 100}));
//   EXPECT_EQ(sim.errors(), "");
//
// Each MSG_SET_LAYER_PARAMS starts a capture (numbered from 0); its pixels are those of recoPattern.h.
// The faults of the options (simFaults.h) apply to a capture's stream: the bytes the PC sends from its
// answer to the layer parameters on. A stop (MSG_CANCEL) is never answered; the PC sends nothing
// more of that capture unless asked, also with ignoreStop.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/simFaults.h"
#include "common/simIo.h"
#include "common/simProgram.h"
#include "reco/recoPattern.h"
#include "sensor/reco/recoMsg.h"

namespace vexil::sim {

class RecoSim {
public:
    using Options = LibraryServeOptions;

    // What the PC reports and sends once the library's layer parameters arrived.
    struct Script {
        int layers = -1;       // ARG_NO_LAYERS it answers; -1: the count asked for
        int alConfigured = -1; // ARG_AL_CONFIGURED it answers; -1: as asked
        int angleMode = 0;
        int depthDist = 10;
        int autofocus = 0;
        int width = 64; // layer size
        int height = 48;
        int previewParts = 2; // 16-bit column segments of width / 2 before the centre layer
        bool sendMetadata = true;
        bool sendCentre = true;
        bool sendCalcStatus = true;
        // The PC is lost before the centre layer: the connection closes after the preview.
        bool closeBeforeCentre = false;
        // The exposure: the preview and the layers follow that long after the PC's parameters and the
        // unit's metadata (on the unit channel: after its first status and the metadata). The PC sends
        // nothing meanwhile.
        int exposureMs = 0;
        int alStatus = 2;
        int recoStatus = 6;
        int prxStatus = 0;
        int senStatus = 0;
        std::string metadata; // ARG_PRX_FRMT; empty: defaultMetadata()
        // The current unit's layer-stack channel: MSG_INIT and MSG_SET_LAYER_PARAMS are taken without
        // an answer (the test sends what the PC reports, with the builders below), and every layer
        // request is answered with unitLayerMsg of width x height.
        bool unitChannel = false;
        // With unitChannel: MSG_INIT is answered with a whole capture: status (reco 6), metadata, one
        // slice over the width, the layer range -4 .. 4, the centre layer and status (reco 9).
        bool unitCapture = false;
    };

    // What happens to the next request of one layer.
    enum class Fault {
        IGNORE,       // no answer
        WRONG_LAYER,  // the layer one depth further out is sent instead
        WRONG_LENGTH, // the image carries two bytes too few
    };

    RecoSim();
    explicit RecoSim(const Options& options);
    ~RecoSim();
    RecoSim(const RecoSim&) = delete;
    RecoSim& operator=(const RecoSim&) = delete;

    // Binds and starts serving; port() is valid afterwards.
    void start();
    void stop();
    int port() const { return m_loop.port(); }
    bool running() const { return m_loop.running(); }

    void setScript(const Script& script);
    // For the next request of wire depth index wireDepth (100: the auto layer); several queue up.
    void pushFault(int wireDepth, Fault fault);
    // Sent to the connected client as they are, in order (to the next client when none is served).
    void sendRaw(const std::string& bytes);
    void sendMsg(const vexil::sensor::reco::RecoMsg& msg);
    // Closes the current connection.
    void dropLink();

    // Everything received, in order.
    std::vector<vexil::sensor::reco::RecoMsg> received() const;
    std::vector<int> receivedIds() const;
    // Size on the wire of each message received.
    std::vector<int> receivedSizes() const;
    // Wire depth index of each layer request, 100 for MSG_REQUEST_AUTOLAYER.
    std::vector<int> requests() const;
    int count(int msgId) const;
    // The library's answers to an autofocus image.
    std::vector<vexil::sensor::reco::RecoMsg> autofocusAnswers() const;
    int connections() const { return m_loop.connections(); }
    // Empty when every message was expected.
    std::string errors() const;
    // Every frame received, as it came.
    std::vector<std::string> receivedFrames() const;

    // Pixel x, y of the layer with wire depth index d (100: the auto layer) of a capture.
    static std::uint16_t pixel(int x, int y, int wireDepth, int capture = 0)
    {
        return recoSimPixel(x, y, wireDepth, capture);
    }
    // A whole layer as the PC sends it: ARG_ALL_DATA 1, indices, size, pixels, scaling factor 1 and one
    // slice range over the width.
    static vexil::sensor::reco::RecoMsg layerMsg(int w, int h, int wireDepth, int wireAngle, int capture = 0);
    // Captures begun so far (layer parameters answered).
    int captures() const;
    // Program 1500, kv10 665, ma10 80, exptime 13500, magnification 128, tail.
    static std::string defaultMetadata();
    // Program 1500, zero segment masks (the output images need them), kv10 655, ma10 84, exptime 13500,
    // magnification 128, tail.
    static std::string maskedMetadata();
    // An error report with one code argument.
    static vexil::sensor::reco::RecoMsg errorMsg(vexil::sensor::reco::msg::ArgId arg, int code);
    static std::string encode(const vexil::sensor::reco::RecoMsg& msg);

    // ---- What the PC sends on the current unit's layer-stack channel
    static vexil::sensor::reco::RecoMsg statusMsg(int unit, int reco, int sensor);
    // A whole layer: offset 0, all data 1, size, depth index, pixel(x, y, depth) little-endian.
    static vexil::sensor::reco::RecoMsg unitLayerMsg(int w, int h, int depth);
    static vexil::sensor::reco::RecoMsg calcStatusMsg(int minIdx, int maxIdx, int afStatus);
    static vexil::sensor::reco::RecoMsg sliceBreaksMsg(int slice, int start, int end);
    static vexil::sensor::reco::RecoMsg metadataMsg(const std::string& packets);

private:
    enum class Outcome { GO_ON, CLOSE };

    void serve(int fd);
    Outcome handle(int fd, const vexil::sensor::reco::RecoMsg& msg);
    Outcome answerLayerParams(int fd, const vexil::sensor::reco::RecoMsg& msg);
    Outcome answerRequest(int fd, int wireDepth, int wireAngle);
    bool flushOutgoing(int fd);
    // Sends nothing for ms; false when the server is stopping or the link is to be dropped.
    bool quietFor(int ms) const;
    // Bytes of a capture's stream go through its faults; false when the connection is to end here
    // (after a silence or a cut the faults asked for, or when the peer is gone).
    bool sendBytes(int fd, const std::string& bytes);
    bool send(int fd, const vexil::sensor::reco::RecoMsg& msg);
    vexil::sensor::reco::RecoMsg status() const;
    bool expired() const;
    void addError(const std::string& e);

    Options m_options;
    io::ServeLoop m_loop;
    std::atomic<bool> m_drop{false};

    mutable std::mutex m_mutex;
    Script m_script;
    int m_layers = 0; // configured on this connection
    bool m_alConfigured = false;
    std::map<int, std::deque<Fault>> m_faults;
    std::deque<std::string> m_outgoing;
    std::vector<vexil::sensor::reco::RecoMsg> m_received;
    std::vector<int> m_sizes;
    std::vector<std::string> m_frames;
    std::vector<int> m_requests;
    std::string m_errors;
    int m_captures = 0;
    // The current capture's stream on this connection (server thread only).
    StreamFaults m_stream;
    bool m_streaming = false;
};

} // namespace vexil::sim
