#pragma once
// The older X-ray unit's line-sensor device behind the Ethernet interface box. A grab thread, started
// by selectDev, connects through the unit link, keeps the link alive while idle, starts a grab when
// initGrabbing asks (camera settings, calibration file, buffers), reads the unit's packet stream and
// assembles the CCD-interleaved samples into columns of the raw image. finishGrabbing stops the thread
// (the next grab connects again) and finishes the image. The panoramic and cephalometric heads
// complete the class (VhLanvikZyrex2Paneth.h, VhLanvikZyrex2Cepheth.h).
//
// The API thread and the grab thread hand work over through atomic flags; every wait for the other
// side is a condition-variable wait that also ends when the thread has ended. unselectDev,
// finishGrabbing and the destructor stop the thread at once (the link's waits, inside a packet too,
// end on that request); its goodbye to the unit then gets at most 1 s.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/vhdev/VhLanvikZyrex2ethLoader.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "utils/ownedThread.h"

namespace vexil {

class CVhLanvikZyrex2eth : public CVhZyrex2 {
public:
    // One of a head's three modes: binning, raw width and height, calibrated height, pixel size (um).
    struct HeadMode {
        int16_t binning, width, height, calHeight, pixelUm;
    };

    static constexpr int COLUMN_BUFFER = 10001;
    static constexpr int MAX_PACKET = 1999;
    static constexpr std::size_t COLUMN_STORE = 16777216;

    CVhLanvikZyrex2eth();
    ~CVhLanvikZyrex2eth() override;

    // ---- Session

    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* text, int bytes) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short unselectDev() override;
    short patientSelected(short selected) override;
    short initGrabbing(session::GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short finishGrabbing() override;
    // No image after a grab that failed (what came of it is never handed out): 24. The live preview
    // of a running grab is handed out as before.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short saveImage(const char* path, short* status, short format) override;
    short getParams(long tag, VexilParam* records, char* strings, long recordBytes, long stringBytes,
                    long* filled) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table) override;
    short getReadyRequest(short* out) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short ConfigureCalibration(short mode, short kind) override;
    void calibrate() override;
    void dumpEEPROMBadRows() override;

    // ---- Unit driver slots

    virtual void post_push_column_to_image(unsigned short* column, int k) = 0;
    virtual void post_calibrate(unsigned short* image, int& width, long& height) = 0;
    // Connects on the grab thread: 1 or the link's result.
    virtual short Threadselect();
    virtual short ThreadInitGrabbing(short kind);
    virtual double calcDAP();
    virtual void calc_sizes();
    virtual void InitializeTables() = 0;

    // Workstation names; 1.
    int set_clientname();
    // This workstation's URL from "LanvikEthernetConfig.txt" into m_url; false without one.
    bool load_config();
    bool load_map(const std::string& path);

    void set_magnification_value();
    int image_unfinished() const;
    short set_param(short* values);
    short WaitThreadStop();
    short StopThreadGrab();

    // One pass of the packet loop on the grab thread (demo: the simulated grab).
    short ThreadGetDeviceStatus(short* progress);

protected:
    // The heads' own parameters after the common ones: getD when the common one did not give 1, the
    // parameter block (baseResult 1, the common records in sink), the short table after operations
    // 2 to 4 gave 1.
    virtual short headGetD(int tag, double* value);
    virtual short headGetParams(long tag, ParamSink& sink, bool baseFilled);
    virtual void headGetSetParams(short operation, short* table);
    // The calibration folder, the generic file's name format and the per-sensor suffix ("%d": binning).
    void setCalNames(const char* generic, const char* suffix);
    // The mode table from the head's modes; 16-bit samples scanned in direction scanDir.
    void setHeadModes(const HeadMode (&modes)[3], int16_t scanDir);
    // Tag 108: binning 2, 3 or 4 (mode 4 - binning); 39 otherwise, nothing stored.
    short setBinning(double value);
    // The common parameters (the class's own getD, getParams).
    short commonGetD(int tag, double* value);
    short commonGetParams(long tag, ParamSink& sink);

    // Where the packet loop takes its bytes: the link, or bytes in memory.
    struct PacketSource {
        virtual ~PacketSource() = default;
        // Above 0 data, 0 none within the wait, -1 error.
        virtual int waiting() = 0;
        // n bytes; fewer at the end of the data or when a stop request cut the wait; -1 on an error.
        virtual int get(char* buffer, int n) = 0;
        // A short read came from a stop request, not from the end of the data.
        virtual bool cut() const { return false; }
    };

    // The packets waiting in source: the unit status, or the code that ends the grab.
    short readPackets(PacketSource& source);
    short readPacketStream(PacketSource& source);
    // Acts on one whole packet; true when the loop returns result after it.
    bool handlePacket(int type, const unsigned char* payload, int length, short& result);
    // Image-data bytes (little-endian samples) into the column assembler; 1, or 6 when the stream's
    // geometry cannot be taken.
    short takeSamples(const unsigned char* bytes, int n);
    void push_column_to_image(const unsigned short* samples, int k);
    // Places the columns that push_column_to_image held back (see m_batch); the packet loop calls it
    // before it returns and before any packet other than image data.
    void flushColumns();
    void serialPacket(const unsigned char* payload, int length);
    void perPartValue(double* parts, double value);
    int initcamera();
    void ThreadCloseDevice();
    void GrabThread();
    // Four buffers of the selected mode (and the temporary one on a program's first exposure); 22.
    short allocateImages();

    // ---- Thread hand-over

    void signal();
    // Waits until pred holds or the grab thread has ended; false when it ended first.
    template <class Pred>
    bool waitFor(Pred pred);
    // Waits ms on the grab thread; false when the thread is asked to end.
    bool pause(int ms);
    // Asks the grab thread to end; its link waits end at once, its goodbye gets at most 1 s.
    void stopThread(bool hard);
    bool linkCancelled() const;
    // The last grab failed, the grab thread ended it with a failure, or it was finished before any
    // image data: no image to hand out.
    bool capturedNothing() const;

    // Temporary image of the program layouts (raw width x raw height).
    unsigned short* m_psTmpImage;
    int32_t m_exposuresDone;

    std::unique_ptr<utils::OwnedThread> m_thread;
    std::atomic<int16_t> m_progress;
    std::atomic<int16_t> m_status;
    std::atomic<int16_t> m_initResult;
    std::atomic<int16_t> m_selectResult;
    std::atomic<bool> m_stopThread;
    std::atomic<bool> m_threadDone;
    std::atomic<bool> m_threadReady;
    std::atomic<int32_t> m_grabKind;
    std::atomic<bool> m_initRequest;
    std::atomic<bool> m_stopGrab;
    std::atomic<bool> m_grabRunning;
    std::atomic<bool> m_cancelLink;
    std::mutex m_flagMutex;
    std::condition_variable m_flagCv;

    int32_t m_mAValue;
    int32_t m_kVValue;
    int64_t m_bytesReceived;
    std::vector<int32_t> m_eepromBadRows;
    unsigned short m_columnBuffer[COLUMN_BUFFER];
    int32_t m_headKind;
    CVhLanvikZyrex2ethLoader m_loader;
    std::atomic<int32_t> m_unitStatus;
    int32_t m_serialNumber;
    std::string m_configFile;
    std::string m_url;
    std::string m_clientName;
    std::string m_computerName;
    std::string m_configPassword;
    int32_t m_parts;
    uint8_t m_cephProgram;
    uint8_t m_unitFlags;
    uint8_t m_layer;
    uint8_t m_formula;
    int32_t m_unitProgram;
    int32_t m_useSecondSensitivity;
    unsigned short m_lastMarker;
    // Rows the crop layout took off the selected mode's calibrated height for this capture; given
    // back at the next grab start.
    int32_t m_calHeightCut = 0;
    // The grab was stopped before the unit's end of the image.
    bool m_stoppedInStream = false;
    // An image data packet of this grab has begun to arrive.
    std::atomic<bool> m_imageDataCame{false};
    // Result of the finish of this grab; -1 before it.
    short m_finishResult = -1;
    // The last grab gave no image (see capturedNothing).
    std::atomic<bool> m_captureFailed{false};
    // The grab thread says its goodbye: its waits have a budget and are not cut.
    std::atomic<bool> m_closing{false};
    // When the grab thread last received stream bytes (steady clock, ms).
    std::atomic<long long> m_lastDataMs{0};
    std::unique_ptr<unsigned char[]> m_packet;

    // Complete columns of a raw grab wait here, each as its final rows top to bottom, and go into the
    // raw image and the live preview a batch at a time: a row then takes the batch's columns side by
    // side instead of one sample per row for every column.
    static constexpr int BATCH = 64;
    struct BatchColumn {
        unsigned short* dst;
        int x;
        bool preview;
    };
    std::vector<unsigned short> m_batch;
    BatchColumn m_batchColumns[BATCH] = {};
    int m_batchCount = 0;
    int m_batchRows = 0;
};

} // namespace vexil
