// A minimal HTTP/1.1 client for a camera's web server: one request per object and connection.
// Written for a polling caller: the socket is non-blocking, every wait is a 10 ms poll and each
// step is bounded by a small count of idle waits. One thread drives a parser; any other thread may
// call setUserQuit() to make the running step give up with HTTP_ABANDONED within about 10 ms.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// Result codes of the steps, also kept as the parser's last error.
enum {
    HTTP_NO_FILE = 6,       // "POST" without a readable file: the request has an empty file part
    HTTP_BAD_METHOD = 7,    // neither "GET" nor "POST": no request built
    HTTP_TIMEOUT = 10,      // the step's idle waits are used up
    HTTP_CLOSED = 11,       // the peer closed (the normal end of a response read to the end)
    HTTP_ERROR = 12,        // bad address, socket error, unusable response header
    HTTP_ABANDONED = 13,    // userQuit was set
    HTTP_SUCCESS = 15,
};

// Limits on what a server can make us hold.
constexpr size_t kHttpMaxHeader = 16 * 1024;
constexpr size_t kHttpMaxBody = 64 * 1024 * 1024;

// Builds the request bytes of a CGI "GET" or a multipart "POST" of a file (shared by the HTTP and
// HTTPS clients). Returns the code: HTTP_SUCCESS, HTTP_NO_FILE (request built with an empty file
// part) or HTTP_BAD_METHOD (out left empty). host may be null or empty (no Host line).
int BuildHttpRequest(const char* path, const char* method, const char* host, const char* filePath,
                     std::string& out);

// Percent-encodes text for a query string value, the way HTML forms do: letters, digits and
// "*-._" are copied, a space becomes "+", every other byte "%XX" with upper-case hex digits.
// The output always ends with a zero byte (when outSize > 0); it is cut before an item that does
// not fit. Returns true when the whole input was encoded.
bool UrlEncode(const char* in, char* out, size_t outSize);
std::string UrlEncode(std::string_view in);

class CHttpParser {
public:
    CHttpParser();
    ~CHttpParser();  // frees both buffers and closes a socket that is still open
    CHttpParser(const CHttpParser&) = delete;
    CHttpParser& operator=(const CHttpParser&) = delete;

    // Clears userQuit and opens a non-blocking IPv4 stream socket (closing any previous one).
    int createHttpSocket();
    // Builds the request into sendData (see BuildHttpRequest); the buffer grows when the request
    // does not fit the one given by mallocSendData. Returns sendData, or null for a bad method.
    // extra is accepted and not used.
    char* setRequest(const char* path, const char* method, const char* host, const char* filePath,
                     const char* extra);
    // ip must be dotted IPv4 text (no name lookup). Up to 8 waits of 10 ms.
    int httpConnect(const char* ip, short port);
    // Sends sendData; the 7th wait for writability ends the step with HTTP_TIMEOUT.
    int httpRequest();
    // Reads the response; more than idleWaits empty 10 ms waits end it with HTTP_TIMEOUT and
    // leave the socket open.
    int httpResponse(int idleWaits);
    int closeHttpSocket();

    // Allocates size + 1 bytes for the request (replacing any previous buffer).
    char* mallocSendData(int size);
    char* GetSendData() const { return sendData; }
    int GetSendDataLength() const { return sendDataLength; }
    void freeSendData();

    // The body, NUL-terminated; null when the response had none.
    char* GetContentData() const { return contentData; }
    int GetContentLength() const { return contentLength; }
    void freeContentData();
    // The response header through its last line (without the blank line).
    const std::string& GetHeader() const { return header; }

    int GetLastError() const { return lastError; }
    void setUserQuit(bool quit = true) { userQuit.store(quit); }
    // True while the parser holds a descriptor (0 is a valid one; -1 means none).
    bool IsConnected() const { return socket >= 0; }

    // Test seam: makes the parser read from an already connected descriptor, which it then owns.
    void adoptSocket(int fd);

private:
    int fail(int code);
    int failClose(int code);
    // 1 ready, 0 nothing within the 10 ms wait, -1 error.
    int waitFor(short events);
    int handleHeader(size_t headerEnd);

    int lastError = 0;
    char* sendData = nullptr;     // owned, C allocator
    int sendDataLength = 0;
    size_t sendCapacity = 0;      // usable bytes of sendData, without the spare zero byte
    std::string header;
    char* contentData = nullptr;  // owned, C allocator, NUL-terminated
    int contentLength = 0;
    std::atomic<bool> userQuit{false};
    int socket = -1;
    int timeoutMs = 10;

    // Response state.
    enum class Mode { Header, Fixed, ToEnd };
    Mode mode = Mode::Header;
    std::string pending;          // header bytes until the blank line arrives
    size_t bodyCapacity = 0;      // usable bytes of contentData
    size_t bodyWanted = 0;        // announced length in fixed-length mode
};
