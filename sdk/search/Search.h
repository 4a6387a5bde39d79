// Finding cameras on the local network: a "MO_I" request broadcast to UDP port 10000, answers
// collected for a while and handed to the caller one by one, with a countdown.
#pragma once

#include "SearchRecords.h"
#include "runtime/thread.h"

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Called on the search thread. id 1: an answer body (106, 98 or 65 bytes; one zero byte follows
// it, not counted); returning -4 ends the search. id 100: progress, data null, length the
// remaining time in ms; a last call with 0 marks the end.
using VlSearchCallback = int (*)(int id, void* data, int length, void* user);

class CDevSearch {
public:
    static constexpr unsigned short kSearchPort = 10000;
    static constexpr int kRequestSize = 27;

    CDevSearch();
    ~CDevSearch();
    CDevSearch(const CDevSearch&) = delete;
    CDevSearch& operator=(const CDevSearch&) = delete;

    // Where the request goes: 255.255.255.255:10000 unless set before StartSearch. The one seam
    // through which a test or an embedding program aims the search elsewhere. An address that is
    // not dotted IPv4 is refused (false) and the target stays as it was.
    bool setTarget(const char* dottedIp, unsigned short port);
    void StartSearch(VlSearchCallback cb, void* user, int durationMs, bool repeat);
    void StopSearch();

    // The request datagram (27 bytes).
    static void BuildRequest(unsigned char out[kRequestSize]);
    // Frames the bytes received from one sender; delivers every accepted answer. Returns -4 when
    // the callback asked to stop, else 0. Public for the fuzz target and the tests.
    int ParseDatagram(const sockaddr_in& from, const char* data, int len);

private:
    static void* threadMain(void* arg);
    void run();
    bool openSocket();
    void closeSocket();
    int deliver(const char* body, int len);

    int sock = -1;  // -1 means none
    sockaddr_in target{};
    int duration = 0;
    bool repeat = true;
    void* userData = nullptr;
    VlSearchCallback callback = nullptr;
    CVLThread thread;
    std::mutex callbackLock;
    // Bytes not yet framed, per sender, so that one sender's garbage cannot break another's answer.
    std::map<std::pair<uint32_t, uint16_t>, std::string> pending;
};
