/*
 * Default receive wait: sleeps ms when positive and always reports nothing to read.
 */
#include "SockBase.h"

#include <unistd.h>

int CSockBase::_waitRecv(int ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return 0;
}
