// The UDT library's start, shared by the client's sockets and the virtual camera's listeners.
#pragma once

// Starts the UDT library once per process and stops its threads at exit; safe to call from any
// thread, any number of times.
void UdtStartupOnce();
