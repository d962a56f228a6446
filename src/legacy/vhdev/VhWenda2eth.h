#pragma once
// The intraoral sensor behind its Ethernet box, as a legacy device session. The box relays the
// intraoral X-ray unit's exposure values; after "grab" it streams the sensor's status, those values
// and the image (two 12-bit frames, exposure and dark, packed three bytes to two pixels) in packets
// that a grab thread reads. Finishing the grab corrects the image with the sensor's calibration file
// and maps its grey levels; the parameter calls read and set the unit's values through the box.
// Without a box it can play a sample image back (demo mode).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhWenda2ethLoader.h"
#include "utils/ownedThread.h"

namespace vexil {

// Unpacks the box's image bursts into two frames: every three bytes give two 12-bit pixels, which fill
// each frame column by column from the rightmost column, each column from the bottom row up.
// Whole runs of eight columns are decoded and turned into rows eight by eight. Where a frame's rows
// fall into whole cache lines, tiles of 32 columns (one line of every row) are written line by line
// past the cache. The bytes of a run or tile that has not come whole wait until it has, or until flush().
struct Wenda2ethImageUnpacker {
    static constexpr int BURST = 64;
    static constexpr int RUN_COLUMNS = 8;
    static constexpr int TILE_COLUMNS = 32;

    int64_t carry = 0;
    int64_t phase = 0;
    uint16_t* cursor = nullptr;
    int64_t remaining = 0;
    uint16_t* destinations[2] = {nullptr, nullptr};
    int64_t nextFrame = 0;
    int64_t frameSize = 0;
    int64_t step = 0;
    int64_t wrap = 0;
    int64_t countdown = 0;
    int64_t columnLength = 0;
    int64_t width = 0;
    int64_t height = 0;

    void init(int64_t w, int64_t h, uint16_t* frame0, uint16_t* frame1);
    // One burst of 64 bytes, written at once: 1, or 0 when the data went beyond the second frame
    // (the rest of the burst is dropped, logged "unpackBurst fail, ???").
    int unpackBurst(const unsigned char* burst);
    // count whole bursts, as count calls of unpackBurst would take them; returns how many of them
    // failed. Bytes of an incomplete run of columns may wait for the next call or flush().
    int64_t unpackBursts(const unsigned char* bytes, int64_t count);
    // Writes the bytes that wait for the rest of their run.
    void flush();
    // Starts the next frame; false when both are used.
    bool resetDestPtr();
    // Both frames are whole (after flush()).
    bool complete() const { return nextFrame >= 2 && remaining <= 0 && m_pending.empty(); }
    void advanceDestPtr();

private:
    // n bytes in stream order; returns how many went in before both frames were full. With
    // deferral, the start of a run that is not here whole waits in m_pending.
    int64_t unpackBytes(const unsigned char* p, int64_t n, bool deferral);
    // Whole three-byte groups at phase 0 up to the end of the current column; returns the bytes taken.
    int64_t unpackGroups(const unsigned char* p, int64_t n);
    // A run of eight whole columns starts here (at phase 0, a column's start, the run inside the frame).
    bool runStarts() const;
    int64_t runBytes() const { return RUN_COLUMNS * height * 3 / 2; }
    // Decodes runs of eight columns from their bytes into the frame.
    void unpackRuns(const unsigned char* bytes, int64_t runs);
    // Columns to the next tile's first one from the current column; -1 without tiles in this frame.
    int64_t columnsToTile() const;
    // Decodes a tile of 32 columns whose bytes lie at cols[0..31], in stream order.
    void unpackTile(const unsigned char* const* cols);

    std::vector<unsigned char> m_pending;
    // What m_pending waits to hold in full: a run's or a tile's bytes.
    int64_t m_pendingNeed = 0;
    // Column (from the frame's first) of a tile's start modulo 32, -1 without tiles; whether the
    // tiles' rows are whole cache lines.
    int64_t m_tilePhase = -1;
    bool m_tileLines = false;
};

class CVhWenda2eth : public CVhDevice {
public:
    // Payload limit of one packet: the packet buffer the box's protocol was built around.
    static constexpr int PACKET_BUFFER = 65024;

    CVhWenda2eth();
    // Stops the grab thread; a socket still open is closed without goodbye.
    ~CVhWenda2eth() override;

    void initializeDevice() override;
    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short unselectDev() override;
    short initGrabbing(session::GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short finishGrabbing() override;
    // No image after a grab that failed (its partial frames are never handed out): 24.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short saveImage(const char* path, short* status, short format) override;
    const char* reprcFileTag() const override;
    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    short getReadyRequest(short* request) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short exposureEnabled(short enabled) override;
    short exposureDone(short* done) override;
    short ConfigureCalibration(short mode, short calibration) override;

    // The packet reader: one pass over the stream's packets; 1 (image in PC), 6, 7, 8, 29 or 33.
    virtual short ThreadGetDeviceStatus();

    // Workstation names; 1.
    int set_clientname();
    // The configuration file's URL for this workstation into m_url.
    bool load_map(const std::string& path);
    // The configuration and calibration paths and the URL; false when this workstation has no line.
    bool load_config();

protected:
    // Where the packet reader takes its bytes: the link, or bytes in memory.
    struct PacketSource {
        virtual ~PacketSource() = default;
        // Above 0 data (or an exceptional state), 0 none within the wait, -1 error.
        virtual int waiting() = 0;
        // n bytes; fewer at the end of the data or when a cancel cut the wait; -1 on an error.
        virtual int get(char* buffer, int n) = 0;
        // A short read came from a cancel, not from the end of the data.
        virtual bool cut() const = 0;
    };
    static constexpr short PACKET_REFUSED = -1;

    // Name, kind and the six modes (three sensor sizes binned, then at full resolution).
    void InitializeTables();
    // The packets of one pass; PACKET_REFUSED for a packet the device cannot take (nothing of it
    // is written).
    short readPackets(PacketSource& source);
    short readStream(PacketSource& source);
    // Acts on one whole packet; true when the reader returns after it.
    bool handlePacket(int type, const unsigned char* payload, int length, short& result);
    // Both frame buffers at the largest raw size of the table, zeroed; false when memory runs out.
    bool allocateFrames();
    void parseDeviceVersionNumber();
    void GrabThread();
    // Stops the box's stream; a box that will not stop is left without goodbye (the link is closed).
    void stopBoxStream();
    // A stream that cannot be stopped in step (in the middle of the image, or refused): "stop" is
    // sent and the link closed at once; the next grab connects afresh.
    void dropStream(const char* why);
    // Asks the grab thread to stop and joins it (within one wait step of the link).
    void stopCapture();
    // Waits for the grab thread to end by itself.
    void joinCapture();
    // The grab's link: the one kept from the last grab, stopped and flushed (reused), or one opened
    // now; 1 or the link's code.
    short takeLink(bool& reused);
    // The box's settings for one exposure, then "init": 1, or 2 at the first command that failed
    // (answered: the box answered one of them before).
    short prepareBox(bool& answered);
    // Waits ms; false when a stop was requested.
    bool pause(int ms);
    bool linkCancelled() const;

    // ---- Image correction

    bool load_calibration(int binning);
    // The file's calibration; path only names it in the log.
    bool readCalibration(std::FILE* file, const char* path, int binning);
    static bool readulong(std::FILE* file, uint64_t* value);
    static bool readushort(std::FILE* file, uint16_t* value);
    void calculate_dark_average(uint16_t* dark, uint16_t offset, uint16_t width);
    void remove_borders(uint16_t* image, const uint16_t* dark);
    void remove_badpixels(uint16_t* image);
    void calcLog();
    int invLogLut(uint16_t value);
    void draw_orientation_mark(int width, int height);
    double calcDAP() const;
    // Logarithm, S-curve or levels, FMH and the orientation mark on the corrected image.
    void processGreyLevels();
    static void rotateccw16(int16_t n, int16_t c, uint16_t* pixels);
    static void rotatecw(int16_t n, int16_t c, uint16_t* pixels);
    static void rotateccw8(int16_t n, int16_t c, uint8_t* pixels);

    // ---- Parameters

    // "geti" on an idle link: the reply (with "version:") parsed into the outputs; false without one.
    struct Query {
        bool valid = false;
        int version = 0;
        int kV = 0, mA = 0, time = 0;
        bool haveKv = false, haveMa = false, haveTime = false, haveMode = false, haveLeds = false;
        int mode = 0, leds = 0;
    };
    bool queryBox(Query& q, int replyBytes);
    // The exposure values for getD and getParams (stored while grabbing or on a continued sequence).
    void exposureValues(int id, bool storeValues, int& kV, int& mA, int& time);
    // What a query of 100 (kV), 101 (mA) or 102 (ms) answers: the queried value while the values are
    // valid and no capture result is pending, else the capture's stored one when it has one.
    bool exposureAnswer(long tag, int kV, int mA, int time, double& v) const;
    short sendSeti(int kV, int mA, int time, int code);
    int sensorCode() const;
    int statusWord(int version, int leds, bool haveLeds, int mode, bool haveMode, bool wholeMode) const;
    bool grabbing() const;

    int32_t m_lastGetDId;
    std::atomic<int32_t> m_imagePackets;
    std::string m_clientName;
    std::string m_computerName;
    CVhWenda2ethLoader m_loader;
    std::string m_url;
    std::string m_configFile;
    std::string m_calibFilePattern;
    std::atomic<int32_t> m_protocolVersion;
    std::atomic<int32_t> m_leds;
    std::atomic<int32_t> m_intraMode;
    std::atomic<int64_t> m_serial;
    std::atomic<bool> m_unpackerReady;
    int32_t m_binning;
    Wenda2ethImageUnpacker m_unpacker;
    std::atomic<int32_t> m_boxMode;
    std::atomic<int32_t> m_kV;
    std::atomic<int32_t> m_mA;
    std::atomic<int32_t> m_expTimeMs;
    int32_t m_valuesValid;
    double m_dap;
    double m_logScale;
    double m_relExposure;
    double m_exposureIndex;
    std::atomic<int32_t> m_exposuresLeft;
    int32_t m_lutShift;
    int32_t m_logMin;
    char m_deviceVersion[100];
    int32_t m_verMajor;
    int32_t m_verMinor;
    int32_t m_verBugfix;
    int32_t m_verBuild;
    int32_t m_dapGeometry;
    // One thread a grab (an owned thread starts once).
    std::unique_ptr<utils::OwnedThread> m_thread;
    std::atomic<int16_t> m_status;
    std::atomic<bool> m_threadDone;
    std::atomic<uint8_t> m_grabState;
    uint8_t* m_badMap;
    uint16_t* m_gainMap;
    uint64_t m_gainNorm;
    uint64_t m_calX0;
    uint64_t m_calY0;
    uint64_t m_calX1;
    uint64_t m_calY1;

private:
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    std::atomic<bool> m_stopRequested;
    // The grab thread is inside a packet-reader pass: a finish ends its waits too.
    std::atomic<bool> m_inPass;
    // Image data came in this grab (also the start of a packet not yet whole).
    std::atomic<bool> m_imageBegun{false};
    // A mode packet came in this grab: image data needs one.
    std::atomic<bool> m_modeSeen;
    // The result of the finish that corrected this grab's image; -1 before it.
    short m_finishResult;
    // The last grab gave no image (transfer error, box error, cut or broken stream, or finished before
    // any image data): none to hand out.
    std::atomic<bool> m_captureFailed{false};
    // When the grab thread last received stream bytes (steady clock, ms).
    std::atomic<long long> m_lastDataMs{0};
    // Payloads of the packet stream.
    std::unique_ptr<unsigned char[]> m_packet;
};

class CVhWenda2EthFactory : public VhDeviceFactory {
public:
    void init() override;
    void prepareInquire() override;
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override;
};

} // namespace vexil
