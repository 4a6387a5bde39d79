// One reliable byte stream to a camera, TCP or UDT, for a polling worker: connect can be cut short
// from another thread, send and receive wait at most 10 ms each.
#pragma once

#include <kestrova/vlnet.h>  // the VL_TRANSPORT_* results

class CSockBase {
public:
    virtual ~CSockBase() = default;

    virtual int _createsocket() = 0;
    virtual int _setsocketsomeopt() = 0;
    // 1 connected, -1 unresolvable host or (TCP) failed/timed out, -2 (UDT) failed, -4 aborted.
    virtual int _connect(const char* host, short port) = 0;
    // The only operation meant for another thread: makes a connect in progress give up.
    virtual int _connectQuit() = 0;
    // Bytes accepted (> 0), 0 when not writable within 10 ms, -1 on error.
    virtual int _send(const char* data, int len, int flags) = 0;
    // Bytes received (> 0), 0 when nothing arrived within 10 ms, -3 peer closed (TCP), -1 error.
    virtual int _recv(char* buf, int size, int flags) = 0;
    virtual int _closesocket() = 0;
    // Waits up to ms for something to read, for the thread that receives: 1 when _recv has
    // something to say (bytes, the peer's close or an error), 0 when nothing came. Transports
    // that cannot wait on their socket sleep ms and answer 0.
    virtual int _waitRecv(int ms);
};

// Resolves a host text to an IPv4 address in network order: a dotted address as it stands, else
// the first IPv4 address of a name lookup. Texts that cannot be host names are refused without a
// lookup. Returns false when nothing could be resolved.
bool ResolveHostIPv4(const char* host, unsigned int* addrOut);
