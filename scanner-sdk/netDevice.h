#pragma once
// Network transport of the scanner protocol: a UDP server for the scanners' and other
// workstations' packets, UDP announcements (unicast to a configured host or broadcast), and one
// TCP session to a scanner whose 512-byte units a receive thread hands to the packet parser.
//
// The scanner port and the broadcast address come from "caskor.ini" ([NETWORK] PORT, default
// 8383; [NETWORK] BROADCAST, default "255.255.255.255"), read at construction.
#include "scanner-sdk/scannerLink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TNetDevice {
public:
    explicit TNetDevice(TScannerLink* link);
    ~TNetDevice();
    TNetDevice(const TNetDevice&) = delete;
    TNetDevice& operator=(const TNetDevice&) = delete;

    EScannerStatus fGetStatus() const { return m_status.load(); }
    // Posts ScannerStatus when the value changes.
    void fSetStatus(EScannerStatus status);

    // Ends the transport's waits and sends at once; its destruction follows (a scanner
    // connection that replaces it waits for the threads still using it).
    void RequestStop();

    bool DoOpen(EConnectionType type);
    void DoClose();

    bool OpenTCP(const std::string& host, int port);
    void TCPGreeting();
    // Whole buffer on the session socket, then 50 ms.
    bool SendTCP(const void* data, size_t length);
    // 512 bytes to address or, when null, to the TCP peer, on the scanner port.
    bool SendUDPPacket(unsigned char* packet, const char* address);
    bool SendUDP(unsigned char* packet, const std::string& address, int port);
    bool Broadcast(unsigned char* packet, int port);
    void BroadcastSdS();
    void RFIDBroadcastSingle(int64_t tag, int mode, const std::string& address, int port);
    void SendExtraUDPs(int32_t tagKind, int64_t plateTag, const std::string& host, int port, const std::string& address);
    void SendSwSwithPatientID();
    void SonarBroadCast(int port);

    bool ConnectSession(std::string host, int port);
    void DisconnectSession(std::string host);
    int ReplyQuery(const std::string& host, int position);
    void CloseTCP();
    bool SetSessionUDP(const std::string& host, int port);
    void SetHost(const std::string& host);
    void ResetTCPSession();
    void FreeSessionUDP();
    bool CheckTCPConnection() const { return true; }
    bool LANConnected() const { return true; }
    void ReceiveTCP() {}
    void Execute() {}

    // The parser takes the greeting flag with the next system information.
    bool TakeGreetingFlag() { return m_greeting.exchange(false); }
    void SetGreetingFlag() { m_greeting = true; }
    bool IsManual() const { return m_manual.load(); }
    bool IsConnected() const { return m_connected.load(); }
    std::string SessionHost() const;
    std::string LastHost() const;
    int Port() const { return m_port; }
    const std::string& BroadcastHost() const { return m_broadcastHost; }

    // One UDP datagram as the server thread takes it (size bytes of data, from address).
    void OnUDPDatagram(const unsigned char* data, int size, const char* address);

private:
    struct Session;

    void udpServer();
    void tcpReceive(const std::shared_ptr<Session>& s);
    void retire(const std::shared_ptr<Session>& s);
    void reap(bool all);
    bool sendOnSession(const void* data, size_t length);
    bool sendTo(unsigned char* packet, const std::string& address, int port, bool broadcast, int copies);
    // Waits up to ms, ending early when done() holds or the object is being destroyed.
    template <class Pred>
    void waitFor(int ms, Pred done);
    void notifyState();
    void tcpSuSThread(std::string host);
    bool queryAllowed(const char* address);

    TScannerLink* m_link;
    std::atomic<EScannerStatus> m_status{ssNone};
    std::atomic<bool> m_greeting{false};
    std::string m_broadcastHost = "255.255.255.255";
    int m_port = 8383;
    std::atomic<bool> m_manual{false};
    std::atomic<int> m_reset{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_reserved{false}; // this SDK's reservation is open (since DoOpen)

    mutable std::mutex m_mutex; // hosts, peer, sessions
    std::string m_sessionHost = "0.0.0.0";
    std::string m_lastHost;
    std::string m_manualHost;
    std::string m_peerHost = "127.0.0.1";
    int m_peerPort = 8383;
    std::string m_udpDestination;
    std::shared_ptr<Session> m_session;
    std::vector<std::shared_ptr<Session>> m_retired;
    std::vector<std::thread> m_susThreads;

    int m_udpServerSocket = -1;
    int m_udpSendSocket = -1;
    std::mutex m_udpSendMutex;
    int m_udpWake = -1;
    std::thread m_udpThread;

    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    std::atomic<bool> m_stopping{false};
};

// The transport in use (set by the scanner connection).
extern std::atomic<TNetDevice*> NetDevice;
// Copies of each UDP packet; [NETWORK] UDPTRYCOUNT at each open.
extern std::atomic<int> g_UDPTryCount;
