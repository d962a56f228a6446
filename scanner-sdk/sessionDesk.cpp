/*
 * Hands the scanner session from one queued query to the next. ReceiveQuerySession feeds
 * AcceptSession, which queues the query, and ReplySession answers by queue position and opens the
 * TCP session if the transport agrees. CloseSession ends the session, drops the head and replies
 * to the query that moved up. Tags announced during a transfer wait in a second queue, which
 * SendExtraTags copies, empties and sends on. One mutex guards both queues and is released before
 * the pauses and network calls, while the current tag is atomic and read without it.
 */
#include "scanner-sdk/sessionDesk.h"

#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/netDevice.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/uidManager.h"

#include <chrono>
#include <cstdio>
#include <thread>

std::atomic<TSessionDesk*> pSessionDesk{nullptr};

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string tagText(int32_t tag)
{
    // Takes the three low bytes, lowest first; a zero byte ends the text early and an unprintable
    // one becomes '?', so log lines stay readable.
    char t[4] = {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF),
                 static_cast<char>((tag >> 16) & 0xFF), 0};
    for (char& c : t)
        if (c && (c < 0x20 || c > 0x7E))
            c = '?';
    return t;
}

} // namespace

tIPAddress ParseIPAddress(const std::string& text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return 0;
    return a | (b << 8) | (c << 16) | (d << 24);
}

std::string IPAddressText(tIPAddress address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                  address >> 24);
    return text;
}

TSessionDesk::TSessionDesk(TDentalScanner& owner) : m_owner(owner) {}

void TSessionDesk::AcceptSession(const Session_Info& info)
{
    bool queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queries are matched by address alone, so a scanner that asks again keeps its place and
        // only its tag is renewed.
        queued = m_queries.insert(info);
    }
    if (!queued)
        dbgLog("query queue is full: %s", IPAddressText(info.address).c_str());
    // A query that found no slot is answered too; ReplySession then finds position -1 for it.
    ReplySession(info);
}

void TSessionDesk::ReplySession(const Session_Info& info)
{
    int position;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        position = m_queries.indexOf(info);
    }
    if (position == -1)
        dbgLog("index is -1(no hideSession)");
    // The tag leaves the local list and is announced as released before the scanner gets its
    // answer.
    if (TUIDManager* uids = m_owner.UIDs())
        uids->removeRFID(info.tag, true);
    sleepMs(50);
    auto net = m_owner.Net();
    if (!net)
        return;
    // Only a result of 0 leads to a TCP session; otherwise the answer itself was all there was to
    // do.
    if (net->ReplyQuery(IPAddressText(info.address), position) != 0)
        dbgLog("ReplyQuery    result is not 0");
    else
        OpenSession(info);
}

// Leaves the queue alone: the query stays at the head while its session lasts, and CloseSession
// drops it.
int TSessionDesk::OpenSession(const Session_Info& info)
{
    auto net = m_owner.Net();
    const std::string host = IPAddressText(info.address);
    // The greeting's reply, parsed on the receive thread, says connected before ConnectSession
    // returns here: the session's tag must be readable by then. A failed session keeps the old one.
    const int64_t previous = m_currentTag.exchange(info.tag);
    if (!net || !net->ConnectSession(host, net->Port())) {
        m_currentTag = previous;
        dbgLog("__OpenSession Fail");
        return 0;
    }
    dbgLog("__OpenSession OK");
    dbgLog("OpenSession %s", host.c_str());
    return 1;
}

void TSessionDesk::CloseSession(bool sendExtras, bool keepQueue)
{
    // Sent before the disconnect below, because SendExtraTags asks the transport for the host of
    // the running session.
    if (sendExtras)
        SendExtraTags();
    Session_Info info;
    if (auto net = m_owner.Net())
        info.address = ParseIPAddress(net->LastHost());
    info.tag = m_currentTag;
    CloseSession(info, keepQueue);
}

void TSessionDesk::CloseSession(const Session_Info& info, bool keepQueue)
{
    const std::string host = IPAddressText(info.address);
    dbgLog("CloseSession:: %s", host.c_str());
    auto net = m_owner.Net();
    // Mode -1 with an empty host releases the tag by broadcast; the disconnect follows 100 ms
    // later.
    if (net)
        net->RFIDBroadcastSingle(info.tag, -1, std::string(), net->Port());
    sleepMs(100);
    if (net)
        net->DisconnectSession(host);
    // With keepQueue (a lost connection) the queue stays as it is: its head is served when the
    // scanner is back, not now.
    if (keepQueue)
        return;
    bool empty;
    Session_Info next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The head is dropped without comparing it with info, so it has to be the session that
        // just ended. With A, B, C queued, closing A moves B to position 0 and C to 1.
        m_queries.dropHead();
        empty = m_queries.empty();
        if (!empty)
            next = m_queries.head();
    }
    if (empty) {
        // With nobody waiting, one-to-one mode broadcasts tag -1 in mode 1; the other modes only
        // log.
        if (m_owner.fGetConnectionType() == ct1to1) {
            if (TUIDManager* uids = m_owner.UIDs())
                uids->broadcastSingle(-1, 1, std::string());
        } else {
            dbgLog("reserved scanner is 0 or timeout");
        }
        return;
    }
    dbgLog("replySession tgt [%s][%d]", tRFID::getString(next.tag).c_str(), 0);
    ReplySession(next);
}

void TSessionDesk::SaveExtreaInfo(const Session_Info& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Matched by address and tag together, so one workstation can have several tags waiting here.
    // At 255 items further ones are dropped with a log line.
    if (!m_extras.insert(info))
        dbgLog("gather queue is full");
}

void TSessionDesk::SendExtraTags()
{
    sleepMs(caskor::seam::scaledMs(1000));
    dbgLog("SendExtraTags()");
    std::vector<Session_Info> extras;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied and cleared under one lock, so a reservation arriving during the slow sending
        // below waits for the next call and receivers are not blocked.
        extras = m_extras.items();
        m_extras.clear();
    }
    auto net = m_owner.Net();
    if (!net)
        return;
    std::string host = net->SessionHost();
    if (host == "0.0.0.0")
        host = net->LastHost();
    for (const auto& item : extras) {
        net->SendExtraUDPs(item.packetTag, item.tag, host, net->Port(), IPAddressText(item.address));
        // Spaces the packets out; a full queue of 255 items spends about 20 seconds in these
        // pauses.
        sleepMs(80);
    }
}

void TSessionDesk::ShowQueryList() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dbgLog("queue item count::%d", m_queries.count());
    m_queries.showAllItem();
}

void TSessionDesk::ShowExtraList() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dbgLog("gather item count::%d", m_extras.count());
    m_extras.showAllItem();
}

void TSessionDesk::ClearQueryList()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queries.clear();
}

std::vector<Session_Info> TSessionDesk::QueryList() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries.items();
}

std::vector<Session_Info> TSessionDesk::ExtraList() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_extras.items();
}

void ReceiveQuerySession(int32_t tag, const char* address, const unsigned char* body)
{
    TSessionDesk* desk = pSessionDesk.load();
    if (tag != TAG_QuS || !desk || !address || !body)
        return;
    dbgLog("QuS from %s", address);
    Session_Info info;
    info.address = ParseIPAddress(address);
    // The body starts at byte 4 of the packet, so the plate tag is its bytes 4 to 11.
    info.tag = GetAt<int64_t>(body, 0);
    // Runs the whole answer on the calling thread, including the 50 ms pause and any TCP connect.
    desk->AcceptSession(info);
}

int ReceiveQuerySession2(int32_t tag, const char* address, const unsigned char* body)
{
    TSessionDesk* desk = pSessionDesk.load();
    TDentalScanner* scanner = Scanner.load();
    const EScannerStatus status = scanner ? scanner->fGetStatus() : ssNone;
    // Outside a transfer nothing is collected; the caller still gets the status, ssNone without a
    // scanner.
    if (!desk || !address || !body || status != ssTransferring)
        return status;
    if (tag != TAG_SdS && tag != TAG_UpS && tag != TAG_RsS)
        return status;
    Session_Info info;
    info.address = ParseIPAddress(address);
    info.tag = GetAt<int64_t>(body, 0);
    info.packetTag = tag;
    dbgLog("%s from %s /%s  in transfering", tagText(tag).c_str(), address, tRFID::getString(info.tag).c_str());
    desk->SaveExtreaInfo(info);
    return status;
}
