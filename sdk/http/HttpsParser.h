// The TLS counterpart of CHttpParser, used for the capability probe of cameras reached over HTTPS:
// the same request text, a TLS client handshake that falls back through protocol settings, and a
// response read until the server closes, of which only the "<CGI_Result>" block is kept.
// Server certificates are not verified (cameras carry self-signed ones).
//
// Nothing here blocks without bound: the socket is non-blocking and every wait is a 10 ms poll
// that also looks at userQuit; connect, handshake and silence while reading have deadlines.
#pragma once

#include "http/HttpParser.h"

#include <atomic>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class CHttpsParser {
public:
    CHttpsParser();
    ~CHttpsParser();  // frees both buffers and closes the connection
    CHttpsParser(const CHttpsParser&) = delete;
    CHttpsParser& operator=(const CHttpsParser&) = delete;

    // Builds the request as CHttpParser::setRequest does, always into a new buffer.
    char* setHttpsRequest(const char* path, const char* method, const char* host, const char* filePath,
                          const char* extra);
    // Connects to dotted IPv4 ip and runs the handshake. HTTP_SUCCESS, HTTP_TIMEOUT (connect
    // failed three times, handshake refused or too slow), HTTP_ERROR (bad address, every protocol
    // choice dropped by the server), HTTP_ABANDONED.
    int createhttpsConnect(const char* ip, short port);
    int httpsRequest();
    // Reads until the server closes (HTTP_CLOSED). Each 10 ms wait without data and each read
    // error costs one from errorBudget; below 0 the read ends with HTTP_TIMEOUT.
    int httpsResponse(int errorBudget);
    void closeHttpsSocket();

    char* httpsMallocSendData(int size);
    char* httpsGetSendData() const { return sendData; }
    int httpsGetSendDataLength() const { return sendDataLength; }
    void httpsFreeSendData();
    char* httpsGetContentData() const { return contentData; }
    int httpsGetContentLength() const { return contentLength; }
    void httpsFreeContentData();
    int httpsGetLastError() const { return lastError; }

    void setUserQuit(bool quit = true) { userQuit.store(quit); }
    bool IsConnected() const { return tlsConnection != nullptr; }
    // The negotiated protocol ("TLSv1.2", ...), or "" without a connection.
    const char* GetProtocolVersion() const;
    // Deadlines in milliseconds: each TCP connect, the handshake, and silence while writing or
    // reading (also the bound of a whole response read, times four). Defaults 3000 and 5000.
    void SetTimeouts(int connectMs, int ioMs);

private:
    int fail(int code);
    int failClose(int code);
    // Waits for the socket as OpenSSL asked (sslError is SSL_ERROR_WANT_READ/WRITE) for one
    // 10 ms slice: 1 ready, 0 not yet, -1 poll failed.
    int waitSlice(int sslError);
    // 1 connected, 0 refused or timed out, -1 userQuit.
    int tcpConnect(const struct sockaddr_in& sa);

    char* sendData = nullptr;
    int sendDataLength = 0;
    char* contentData = nullptr;
    int contentLength = 0;
    int lastError = 0;
    std::atomic<bool> userQuit{false};
    int socket = -1;
    SSL_CTX* tlsContext = nullptr;
    SSL* tlsConnection = nullptr;
    bool tlsBroken = false;  // a fatal TLS error happened: no close_notify on close
    int connectTimeoutMs = 3000;
    int ioTimeoutMs = 5000;
};
