/*
 * Keeps the tags the reader delivers and tells other workstations about them. addRFID stores a tag
 * while listening, reserves it by broadcast in N-to-N mode and then posts the notification;
 * removeRFID takes it out and can announce the release. The mutex covers the list alone and is
 * released before a broadcast; the reader state, listening flag and last tag are atomics.
 */
#include "scanner-sdk/uidManager.h"

#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/netDevice.h"

#include <cstdio>

std::atomic<TUIDManager*> pUIDMan{nullptr};

std::string tRFID::getString(int64_t value)
{
    // 16 digits and the terminator; 26 gives "000000000000001A" and -1 gives sixteen Fs.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

std::string tRFID::getString() const
{
    return getString(value);
}

TUIDManager::TUIDManager(TDentalScanner* owner) : m_owner(owner) {}

TUIDManager::~TUIDManager()
{
    m_state = rsDisconnected;
    m_listening = false;
}

void TUIDManager::addRFID(int64_t tag)
{
    if (m_listening) {
        {
            std::lock_guard<std::mutex> lock(m_listMutex);
            // Logged before add, which evicts the oldest tag itself; a tag already present evicts
            // nothing.
            if (m_list.count() == tStaticList<long long>::CAPACITY && m_list.indexOf(tag) < 0)
                dbgLog("tag list full: %s dropped", tRFID::getString(m_list.at(0)).c_str());
            m_list.add(tag);
        }
        if (m_owner && m_owner->fGetConnectionType() == ctNtoN) {
            broadcastSingle(tag, 1, std::string());
            dbgLog("broadcast real RFID");
        }
        m_lastTag = tag;
    } else {
        dbgLog("cancel addRFID but notify snTagged");
        m_lastTag = 0;
    }
    // Posted last, so an observer that asks for LastTag finds the value set above.
    TEventMessenger(ssNone, snNone, rsNone, snTagged);
}

void TUIDManager::broadcastSingle(int64_t tag, int mode, const std::string& host)
{
    dbgLog(mode == 1 ? "register B/C ::%s" : "unregister B/C ::%s", tRFID::getString(tag).c_str());
    if (!m_owner)
        return;
    if (auto net = m_owner->Net())
        net->RFIDBroadcastSingle(tag, mode, host, net->Port());
}

void TUIDManager::removeRFID(int64_t tag, bool announce)
{
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_list.remove(tag);
    }
    if (announce)
        broadcastSingle(tag, 0, std::string());
}

void TUIDManager::removeRFID(const std::string&, int64_t tag, bool announce)
{
    removeRFID(tag, announce);
}

void TUIDManager::SetRFIDReaderConnection(ERFIDStatus state)
{
    // The exchange compares and stores in one step, so two threads reporting the same change post
    // it once.
    if (m_state.exchange(state) != state)
        TEventMessenger(ssNone, snNone, state, rnNone);
}

int TUIDManager::TagCount() const
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_list.count();
}

bool TUIDManager::HasTag(int64_t tag) const
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_list.indexOf(tag) >= 0;
}
