#pragma once
// Simulated compact panoramic unit on 127.0.0.1: the command socket (CR LF commands, replies
// "<value>ok." or "<text>error."), the image-data socket (raw little-endian 16-bit columns, bottom
// sample first, then a close), the calibration-upload listener on command port + 2 and the
// autofocus-layer listener (a kernel-chosen port here; the device's test seam points to it).
#include <atomic>
#include <cstdint>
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
    ~KestraSim() override;

    // Binds the command socket so that command port + 2 is free for the upload listener, then the
    // data and autofocus listeners.
    void start();
    void stop();

    int dataPort() const { return m_dataLoop.port(); }
    int autofocusPort() const { return m_afLoop.port(); }
    int calibPort() const { return m_calibPort; }

    // Unit settings used by the default answers.
    void setImageHeight(int h) { m_imageHeight = h; }
    void setMetadata(const std::string& text) { m_metadata = text; }
    // Columns streamed after "ready 1": each value is sample(k, i) for column k, row i from the bottom.
    void setColumns(int n) { m_columns = n; }
    // Bytes of one more, unfinished column sent before the close.
    void setTrailingBytes(int n) { m_trailing = n; }
    // Keep the data link open after the columns until the PC closes it or the simulator stops.
    void setHoldStream(bool hold) { m_hold = hold; }
    static uint16_t sample(int k, int i) { return static_cast<uint16_t>((k * 7 + i * 3) % 4000 + 20); }

    // The commands received (without CR LF), the upload's bytes, the layer bytes.
    std::string upload() const;
    std::string layer() const;
    int uploads() const { return m_uploads.load(); }

protected:
    Reply deviceReply(const std::string& key, const std::string& line) override;

private:
    void serveData(int fd);
    void calibLoop();

    io::ServeLoop m_dataLoop;
    io::ServeLoop m_afLoop;
    int m_calibListen = -1;
    int m_calibPort = 0;
    std::thread m_calibThread;
    std::atomic<bool> m_stopCalib{false};
    std::atomic<int> m_uploads{0};
    std::atomic<bool> m_streamGo{false};
    int m_imageHeight = 1056;
    int m_columns = 0;
    int m_trailing = 0;
    std::atomic<bool> m_hold{false};
    std::string m_metadata;
    mutable std::mutex m_dataMutex;
    std::string m_upload;
    std::string m_layer;
};

} // namespace vexil::sim
