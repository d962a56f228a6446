#pragma once
// The plate-tag list (TUIDManager): the 64-bit RFID tags the reader delivered while the host was
// listening, announced to other workstations in N-to-N mode, and the reader's state.
#include "scanner-sdk/sdkResources.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TDentalScanner;

// One plate tag.
struct tRFID {
    int64_t value = 0;
    // 16 upper-case hex digits, most significant byte first.
    std::string getString() const;
    static std::string getString(int64_t value);
};

// Up to 256 values in arrival order; a value present stays where it is.
template <class T>
class tStaticList {
public:
    static constexpr int CAPACITY = 256;
    // False when the value was present already. A full list drops its oldest value.
    bool add(T v)
    {
        if (indexOf(v) >= 0)
            return false;
        if (m_count == CAPACITY)
            remove(m_items[0]);
        m_items[m_count++] = v;
        return true;
    }
    // Removes the first v; later values move up. False when absent.
    bool remove(T v)
    {
        const int i = indexOf(v);
        if (i < 0)
            return false;
        for (int j = i; j + 1 < m_count; ++j)
            m_items[j] = m_items[j + 1];
        --m_count;
        return true;
    }
    int indexOf(T v) const
    {
        for (int i = 0; i < m_count; ++i)
            if (m_items[i] == v)
                return i;
        return -1;
    }
    int count() const { return m_count; }
    T at(int i) const { return m_items[i]; }

private:
    T m_items[CAPACITY] = {};
    int m_count = 0;
};

class TUIDManager {
public:
    // owner: the scanner connection whose network transport and connection type it uses (may be
    // null: no announcements).
    explicit TUIDManager(TDentalScanner* owner);
    ~TUIDManager();
    TUIDManager(const TUIDManager&) = delete;
    TUIDManager& operator=(const TUIDManager&) = delete;

    // A tag from the reader: kept while listening (and reserved for this workstation in N-to-N
    // mode); RFIDNotify 1 either way.
    void addRFID(int64_t tag);
    // mode 1 reserves ("RsS"), -1 and 0 release ("UpS"); unicast when host is not empty.
    void broadcastSingle(int64_t tag, int mode, const std::string& host);
    void removeRFID(int64_t tag, bool announce);
    void removeRFID(const std::string& host, int64_t tag, bool announce);

    ERFIDStatus GetRFIDReaderConnection() const { return m_state.load(); }
    // Posts RFIDStatus when the state changes.
    void SetRFIDReaderConnection(ERFIDStatus state);
    bool GetListening() const { return m_listening.load(); }
    void SetListening(bool on) { m_listening = on; }
    // The last tag read while listening; 0 after a tag read while not listening.
    int64_t LastTag() const { return m_lastTag.load(); }

    int TagCount() const;
    bool HasTag(int64_t tag) const;

    int CheckUART() { return 0; }
    void Execute() {}

private:
    TDentalScanner* m_owner;
    std::atomic<ERFIDStatus> m_state{rsNone};
    std::atomic<bool> m_listening{false};
    std::atomic<int64_t> m_lastTag{0};
    mutable std::mutex m_listMutex; // the list-busy flag
    tStaticList<long long> m_list;
};

// Made by the scanner connection's constructor; null outside its life.
extern std::atomic<TUIDManager*> pUIDMan;
