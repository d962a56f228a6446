/*
 * These test doubles sit on both sides of a transport: FakeScannerLink takes the place of the
 * session and keeps what it is given, and ScannerMsgRecorder listens to the notifications posted.
 * Both can be called from a background thread while the test waits, so the received units and the
 * recorded messages are each guarded by a mutex. A test sets the link's public fields to choose
 * its answers, runs the transport and then reads the recorded fields.
 */
#pragma once
// A stand-in for the scanner connection that records what the transports hand it.
#include "scanner-sdk/netDevice.h"
#include "scanner-sdk/scannerLink.h"
#include "scanner-sdk/scannerPacket.h"

#include "platform/foundation/notificationCenter.h"
#include "support/PlatTestEnv.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::test {

class FakeScannerLink : public TScannerLink {
public:
    void OnRead(const unsigned char* packet, int length) override
    {
        // The packet is copied, zero bytes included, so the caller may reuse its buffer at once.
        // notify_all wakes a test blocked in waitUnits.
        std::lock_guard<std::mutex> lock(m_mutex);
        units.emplace_back(reinterpret_cast<const char*>(packet), size_t(length));
        m_cv.notify_all();
    }
    void fSetStatus(EScannerStatus s) override { statuses.push_back(s); }
    EConnectionType fGetConnectionType() const override { return type.load(); }
    void fSetConnectionType(EConnectionType t) override { type = t; }
    void fSetProgress(int p) override { progress = p; }
    void ResetParser() override { ++parserResets; }
    std::string LostHost() const override { return lostHost; }
    ERFIDStatus RFIDReaderStatus() const override { return reader; }
    void BroadcastSingle(int64_t tag, int mode, const std::string& host) override
    {
        // Recorded first, then passed on if a device is set. With net left null the call is only
        // recorded.
        broadcasts.push_back({tag, mode, host});
        if (net)
            net->RFIDBroadcastSingle(tag, mode, host, net->Port());
    }
    void CopyPatient(char out[64]) const override
    {
        // Clearing all 64 bytes first leaves the text padded with zeros and terminated.
        std::memset(out, 0, 64);
        std::memcpy(out, "P123", 4);
    }
    void PrepareGreeting(unsigned char packet[512]) override
    {
        // Built in record and then copied out, so a test can compare what was sent with what was
        // prepared.
        MakeGreeting(record, "P123", computername);
        std::memcpy(packet, record, 512);
    }

    size_t unitCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return units.size();
    }
    bool waitUnits(size_t n, int ms) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // n is the total since construction, not the number still to come. The condition is tested
        // before waiting, so units that arrived earlier count, and the result is false if the time
        // runs out first.
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return units.size() >= n; });
    }

    struct Broadcast {
        int64_t tag;
        int mode;
        std::string host;
    };
    TNetDevice* net = nullptr;
    std::atomic<EConnectionType> type{ctNone};
    std::vector<EScannerStatus> statuses;
    std::vector<Broadcast> broadcasts;
    // Read this through unitCount or waitUnits while a transport may still deliver. The other
    // lists and counters are not under the mutex.
    std::vector<std::string> units;
    int progress = -1;
    int parserResets = 0;
    std::string lostHost;
    ERFIDStatus reader = rsNone;
    unsigned char record[512] = {};

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
};

// Records one notification's key-value pairs while it exists (-999 for a text value).
class ScannerMsgRecorder {
public:
    explicit ScannerMsgRecorder(const char* name = "vodovaRA-msg")
    {
        // Registered in the constructor body, when the mutex and the list already exist, because a
        // notification may come at once.
        m_token = plat::NotificationCenter::defaultCenter().addObserver(
            name, [this](const std::string&, const plat::UserInfo& info) {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& kv : info)
                    m_msgs.emplace_back(kv.first, std::holds_alternative<int64_t>(kv.second)
                                                      ? std::get<int64_t>(kv.second)
                                                      : int64_t(-999));
                // Counts notifications, while m_msgs counts pairs: one notification with two keys
                // adds 1 here and 2 there.
                ++m_posts;
            });
    }
    // The observer holds this, so it is removed before the members it writes to are destroyed.
    ~ScannerMsgRecorder() { plat::NotificationCenter::defaultCenter().removeObserver(m_token); }
    std::vector<std::pair<std::string, int64_t>> all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can go through it while more messages arrive.
        return m_msgs;
    }
    int count(const std::string& key) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& m : m_msgs)
            n += m.first == key;
        return n;
    }
    int posts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posts;
    }

private:
    uint64_t m_token;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, int64_t>> m_msgs;
    int m_posts = 0;
};

} // namespace vexil::test
