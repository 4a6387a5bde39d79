/*
 * Turns a host text into an IPv4 address in network order: a dotted address is parsed directly, a
 * plausible name goes through getaddrinfo, and any other text is refused without a lookup.
 */
#include "SockBase.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool parseDotted(const char* text, unsigned int* addrOut) {
    in_addr a{};
    // inet_pton returns 1 only for a valid dotted IPv4 text; on failure addrOut is left untouched.
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *addrOut = a.s_addr;
    return true;
}

// Only letters, digits, '-', '_' and '.' can make a host name; anything else (page input with
// spaces, quotes, '%') would only reach the resolver to fail there.
bool looksLikeHostName(const char* text) {
    size_t n = std::strlen(text);
    // 253 characters is the longest a DNS name can be as text.
    if (n == 0 || n > 253) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

}  // namespace

bool ResolveHostIPv4(const char* host, unsigned int* addrOut) {
    if (!host || !addrOut) return false;
    if (parseDotted(host, addrOut)) return true;
    if (!looksLikeHostName(host)) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    // Only the first result is used; AF_INET in the hints makes ai_addr a sockaddr_in.
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
    char dotted[32];
    // Formatted back to dotted text and parsed again, so the result leaves through the same path
    // as a literal address.
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    freeaddrinfo(result);
    return parseDotted(dotted, addrOut);
}
