#pragma once
// The session desk (TSessionDesk): answers the scanners' "QuS" queries, queues them so that one
// scanner at a time holds the TCP session, serves the next query when a session ends, and keeps
// the reservations other workstations announce while an image is transferred, to pass them on
// to the scanner afterwards.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TDentalScanner;

// An IPv4 address whose low byte is the first number of the dotted form.
using tIPAddress = uint32_t;

// Reads "%03u.%03u.%03u.%03u" (0 when the text is no address); the dotted text without padding.
tIPAddress ParseIPAddress(const std::string& text);
std::string IPAddressText(tIPAddress address);

// One query or reservation.
struct Session_Info {
    tIPAddress address = 0;
    int64_t tag = 0;      // plate tag
    int32_t packetTag = 0; // "SdS", "UpS" or "RsS" that announced it; 0 for queries
};

inline bool CompareSessionInfo(const Session_Info& a, const Session_Info& b)
{
    return a.address == b.address;
}
inline bool CompareSessionInfo2(const Session_Info& a, const Session_Info& b)
{
    return a.address == b.address && a.tag == b.tag;
}
inline void Session_InfoToString(int, const Session_Info&) {}

// 256 slots, head (oldest) to tail; one slot stays free, so 255 items at most.
template <class T>
class tCircularQueue2 {
public:
    static constexpr int SLOTS = 256;
    using Compare = bool (*)(const T&, const T&);
    using Text = void (*)(int, const T&);

    tCircularQueue2(Compare compare, Text text) : m_compare(compare), m_text(text) {}

    int count() const { return (m_tail - m_head + SLOTS) % SLOTS; }
    bool empty() const { return m_head == m_tail; }
    // An item that compares equal takes the new address and tag; otherwise info is appended.
    // False when the queue is full.
    bool insert(const T& info)
    {
        for (int i = m_head; i != m_tail; i = (i + 1) % SLOTS) {
            if (m_compare(m_items[i], info)) {
                m_items[i].address = info.address;
                m_items[i].tag = info.tag;
                return true;
            }
        }
        if ((m_tail + 1) % SLOTS == m_head)
            return false;
        m_items[m_tail] = info;
        m_tail = (m_tail + 1) % SLOTS;
        return true;
    }
    // Position from the head of the first item with the same address and tag; -1 when none.
    int indexOf(const T& info) const
    {
        for (int i = m_head, pos = 0; i != m_tail; i = (i + 1) % SLOTS, ++pos)
            if (m_items[i].address == info.address && m_items[i].tag == info.tag)
                return pos;
        return -1;
    }
    const T& head() const { return m_items[m_head]; }
    void dropHead()
    {
        if (!empty())
            m_head = (m_head + 1) % SLOTS;
    }
    void clear() { m_head = m_tail = 0; }
    std::vector<T> items() const
    {
        std::vector<T> out;
        for (int i = m_head; i != m_tail; i = (i + 1) % SLOTS)
            out.push_back(m_items[i]);
        return out;
    }
    void showAllItem() const
    {
        int pos = 0;
        for (const T& item : items())
            m_text(pos++, item);
    }

private:
    Compare m_compare;
    Text m_text;
    T m_items[SLOTS] = {};
    int m_head = 0;
    int m_tail = 0;
};

class TSessionDesk {
public:
    explicit TSessionDesk(TDentalScanner& owner);
    TSessionDesk(const TSessionDesk&) = delete;
    TSessionDesk& operator=(const TSessionDesk&) = delete;

    // Queues a scanner's query and answers it.
    void AcceptSession(const Session_Info& info);
    // "SoS" (not queued), "SuS" (queued behind the head) or the TCP session (at the head).
    void ReplySession(const Session_Info& info);
    // 1 when the TCP session opened.
    int OpenSession(const Session_Info& info);
    // Ends the current session (with the last host and the current tag).
    void CloseSession(bool sendExtras, bool keepQueue);
    // Releases the tag, ends the session and, unless keepQueue, serves the next query.
    void CloseSession(const Session_Info& info, bool keepQueue);
    void SaveExtreaInfo(const Session_Info& info);
    void SendExtraTags();

    void ShowQueryList() const;
    void ShowExtraList() const;
    void ClearQueryList();
    void Execute() {}

    int64_t CurrentTag() const { return m_currentTag.load(); }
    std::vector<Session_Info> QueryList() const;
    std::vector<Session_Info> ExtraList() const;

private:
    TDentalScanner& m_owner;
    std::atomic<int64_t> m_currentTag{0};
    mutable std::mutex m_mutex; // both queues
    tCircularQueue2<Session_Info> m_queries{CompareSessionInfo, Session_InfoToString};
    tCircularQueue2<Session_Info> m_extras{CompareSessionInfo2, Session_InfoToString};
};

// Made by the scanner connection's constructor; null outside its life.
extern std::atomic<TSessionDesk*> pSessionDesk;

// Receive callbacks of the network transport's UDP server (body: the packet from byte 4).
void ReceiveQuerySession(int32_t tag, const char* address, const unsigned char* body);
// Collects "SdS", "UpS" and "RsS" while an image is transferred; returns the scanner status.
int ReceiveQuerySession2(int32_t tag, const char* address, const unsigned char* body);
