// What the sessions' workers do alike: start the worker under its thread name, open and close the
// socket under the lock that guards its life against senders on other threads, connect to the
// address of the connection parameters, and turn a failed connect into the status its event
// carries. The sessions keep their own steps; these are the pieces they share.
#pragma once

#include "SockBase.h"
#include "runtime/thread.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <mutex>

// Starts `thread` on entry(session) and gives it `name` (what a debugger shows), if any.
void StartWorkerThread(CVLThread& thread, void* (*entry)(void*), void* session, const char* name);

// Creates the socket and sets its options, under `lock`. Returns what _createsocket returned.
int OpenWorkerSocket(CSockBase* sock, std::mutex& lock);

// Under `lock`: `usable` is cleared, so that no sender starts on this socket again, and the socket
// is closed.
void CloseWorkerSocket(CSockBase* sock, std::mutex& lock, std::atomic<bool>& usable);

// Connects to the parameters' address (the field need not be terminated) and port. The socket
// result of _connect.
int ConnectWorkerSocket(CSockBase* sock, const tagCtrlThreadParam& param);

// The status a failed connect reports: 1 for an error, 2 when UDT gave up, else the result itself.
int ConnectFailureStatus(int rc);
