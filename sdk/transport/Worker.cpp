/*
 * Helpers the session workers share; the socket is created and closed under the caller's lock, so
 * a sender holding it sees no half-made socket.
 */
#include "Worker.h"

#include <cstring>

void StartWorkerThread(CVLThread& thread, void* (*entry)(void*), void* session, const char* name) {
    thread.createThread(entry, session, nullptr);
    if (name) SetThreadName(thread.handle(), name);
}

int OpenWorkerSocket(CSockBase* sock, std::mutex& lock) {
    std::lock_guard<std::mutex> g(lock);
    if (!sock) return -1;
    int rc = sock->_createsocket();
    // Options are set even when creation failed; both shown transports check their own handle
    // first.
    sock->_setsocketsomeopt();
    return rc;
}

void CloseWorkerSocket(CSockBase* sock, std::mutex& lock, std::atomic<bool>& usable) {
    std::lock_guard<std::mutex> g(lock);
    // Cleared before closing, so a sender that checks usable under the lock stops.
    usable = false;
    if (sock) sock->_closesocket();
}

int ConnectWorkerSocket(CSockBase* sock, const tagCtrlThreadParam& param) {
    if (!sock) return VL_TRANSPORT_ERROR;
    // The ip field may fill its array unterminated: at most its size is copied into a buffer one
    // byte longer, which stays zero-terminated.
    char ip[sizeof param.ip + 1] = {};
    std::memcpy(ip, param.ip, strnlen(param.ip, sizeof param.ip));
    return sock->_connect(ip, static_cast<short>(param.port));
}

int ConnectFailureStatus(int rc) {
    if (rc == VL_TRANSPORT_ERROR) return 1;
    if (rc == VL_TRANSPORT_GAVE_UP) return 2;
    return rc;
}
