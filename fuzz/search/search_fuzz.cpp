// Arbitrary datagrams from a handful of senders through the search's answer framing.
#include "search/Search.h"

#include <cstdlib>

namespace {
int onAnswer(int id, void* data, int length, void*) {
    if (id == 1 && (length != 106 && length != 98 && length != 65)) std::abort();
    if (id == 1 && static_cast<char*>(data)[length] != 0) std::abort();
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CDevSearch* s = [] {
        auto* p = new CDevSearch();
        p->setTarget("127.0.0.1", 9);
        p->StartSearch(&onAnswer, nullptr, 0, false);
        p->StopSearch();
        return p;
    }();
    // Each datagram: one byte picks the sender, one its length.
    size_t at = 0;
    while (at + 2 <= size) {
        sockaddr_in from{};
        from.sin_addr.s_addr = data[at] % 4;
        size_t n = std::min<size_t>(data[at + 1] * 4u, size - at - 2);
        s->ParseDatagram(from, reinterpret_cast<const char*>(data + at + 2), static_cast<int>(n));
        at += 2 + n;
    }
    return 0;
}
