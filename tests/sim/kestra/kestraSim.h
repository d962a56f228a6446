#pragma once
// Simulated compact panoramic unit on 127.0.0.1: the command socket (CR LF commands, replies
// "<value>ok." or "<text>error."), the image-data socket (raw little-endian 16-bit columns, bottom
// sample first, then a close; the samples of kestraPattern.h), the calibration-upload listener on
// command port + 2 and the autofocus-layer listener (a kernel-chosen port unless one is set; the
// device's test seam points to it, a program sets the library's 5008).
//
// The unit is armed by "ready 1": "status N" then answers 1 until its stream has ended, 0 otherwise;
// the first of those polls starts the exposure (the columns follow).
// The common faults (simFaults.h) play on each capture's column stream; the unit's stop is its goodbye:
// "unlock" or "exit" during a stream end the stream, and a unit that ignores the stop leaves both
// unanswered and streams on. --refuse-login refuses the reservation ("failed"). The family's fault:
// a unit lost after the last column of a capture (the column stream closed), before its metadata: the
// command connection closes and every later connection is closed at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/simIo.h"
#include "common/textProtocolSim.h"

namespace vexil::sim {

class KestraSim : public TextProtocolSim {
public:
    KestraSim();
    explicit KestraSim(const Options& options);
    ~KestraSim() override;

    // Binds the command socket so that command port + 2 is free for the upload listener, then the
    // data and autofocus listeners.
    void start();
    void stop();

    int dataPort() const { return m_dataLoop.port(); }
    int autofocusPort() const { return m_afLoop.port(); }
    int calibPort() const { return m_calibPort; }

    // Unit settings used by the default answers (the ports before start()).
    void setImageHeight(int h);
    void setVersion(const std::string& v);
    void setMetadata(const std::string& text);
    void setAutofocus(bool on);
    void setImagePort(int port) { m_imagePort = port; }
    void setAutofocusPort(int port) { m_autofocusPort = port; }
    void setLostBeforeMetadata(bool lost) { m_loseAfterStream = lost; }
    // Columns streamed after "ready 1".
    void setColumns(int n);
    // Bytes of one more, unfinished column sent before the close.
    void setTrailingBytes(int n);
    // Keep the data link open after the columns until the PC closes it or the simulator stops.
    void setHoldStream(bool hold) { m_hold = hold; }
    // Called (on the listener's thread) with each autofocus layer that comes, in millimetres.
    void onLayer(std::function<void(int mm)> handler) { m_onLayer = std::move(handler); }
    // Sample i (from the bottom) of column k of a capture.
    static uint16_t sample(int k, int i, int capture = 0);

    // The upload's bytes, the layer bytes, the captures streamed (their number is the pattern's).
    std::string upload() const;
    std::string layer() const;
    int uploads() const { return m_uploads.load(); }
    int captures() const { return m_captures.load(); }
    bool lost() const { return m_lost.load(); }

protected:
    Reply deviceReply(const std::string& key, const std::string& line) override;
    bool beforeLine(int fd, std::string& buf) override;

private:
    void serveData(int fd);
    void calibLoop();
    bool stopping() const;

    const bool m_fixedPort;
    const int m_lifetimeMs;
    io::ServeLoop m_dataLoop;
    io::ServeLoop m_afLoop;
    int m_calibListen = -1;
    int m_calibPort = 0;
    int m_imagePort = 0;
    int m_autofocusPort = 0;
    std::thread m_calibThread;
    std::atomic<bool> m_stopCalib{false};
    std::atomic<int> m_uploads{0};
    std::atomic<int> m_captures{0};
    std::atomic<bool> m_streamGo{false};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_exposed{false};
    std::atomic<bool> m_stopStream{false};
    std::atomic<bool> m_loseAfterStream{false};
    std::atomic<bool> m_lost{false};
    int m_imageHeight = 1056;
    int m_columns = 0;
    int m_trailing = 0;
    bool m_autofocus = false;
    std::atomic<bool> m_hold{false};
    std::string m_version = "1.0.7";
    std::string m_metadata;
    mutable std::mutex m_dataMutex;
    std::string m_upload;
    std::string m_layer;
    std::function<void(int)> m_onLayer;
};

} // namespace vexil::sim
