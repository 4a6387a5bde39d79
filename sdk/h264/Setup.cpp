/*
 * Runs the first steps of a camera connection in order: the preamble when the binary port is the
 * web port, a fresh RSA pair, a getSWFlag probe of the web port over HTTP or HTTPS, and the client
 * key message when the answer asks for encryption. VlConnectionSetup drives the order.
 * VlProbeCamera makes the web request with a VlQuitWatch tied to the channel and turns the answer
 * into a decision.
 */
#include "Setup.h"

#include "http/HttpParser.h"
#include "http/HttpsParser.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kProbePath[] = "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag";

namespace {

constexpr int kProbeIdleWaits = 300;
constexpr int kProbeSendBuffer = 500;

std::string hostHeader(const tagCtrlThreadParam& param) {
    char ip[sizeof param.ip + 1] = {};
    std::memcpy(ip, param.ip, strnlen(param.ip, sizeof param.ip));
    char host[sizeof ip + 16];
    std::snprintf(host, sizeof host, "%s:%d", ip, static_cast<int>(param.webPort));
    return host;
}

std::string ipText(const tagCtrlThreadParam& param) { return std::string(param.ip, strnlen(param.ip, sizeof param.ip)); }

}  // namespace

bool VlProbeCamera(const tagCtrlThreadParam& param, bool useHttps, VlProbeDecision* decision, const CDataBase* watch) {
    std::string host = hostHeader(param);
    std::string ip = ipText(param);
    short port = static_cast<short>(param.webPort);
    if (useHttps) {
        CHttpsParser https;
        https.httpsMallocSendData(kProbeSendBuffer);
        https.setHttpsRequest(kProbePath, "GET", host.c_str(), nullptr, nullptr);
        VlQuitWatch<CHttpsParser> quit(watch, https);
        // After a failed HTTPS connect or request the decision stays undecided, and the call
        // returns true only when the quit watch has fired.
        if (https.createhttpsConnect(ip.c_str(), port) != HTTP_SUCCESS || https.httpsRequest() != HTTP_SUCCESS) {
            https.closeHttpsSocket();
            *decision = PROBE_NEITHER;
            return quit.fired();
        }
        https.httpsResponse(kProbeIdleWaits);
        const char* body = https.httpsGetContentData();
        *decision = VlDecideProbe(body, body ? https.httpsGetContentLength() : 0, true);
        https.closeHttpsSocket();
        return true;
    }
    CHttpParser http;
    http.mallocSendData(kProbeSendBuffer);
    http.setRequest(kProbePath, "GET", host.c_str(), nullptr, nullptr);
    // Unlike the HTTPS path, the plain parser needs its socket created before connecting.
    http.createHttpSocket();
    VlQuitWatch<CHttpParser> quit(watch, http);
    // A camera whose web server cannot be reached simply gives no body.
    if (http.httpConnect(ip.c_str(), port) == HTTP_SUCCESS && http.httpRequest() == HTTP_SUCCESS && http.IsConnected())
        http.httpResponse(kProbeIdleWaits);
    const char* body = http.GetContentData();
    *decision = quit.fired() ? PROBE_NEITHER : VlDecideProbe(body, body ? http.GetContentLength() : 0, false);
    http.closeHttpSocket();
    // The plain HTTP probe always reports success; a failure shows only in the decision.
    return true;
}

VlSetupResult VlConnectionSetup(CDataBase& channel, CEncrypt& enc, const tagCtrlThreadParam& param, bool useHttps,
                                int sendRetries) {
    if (VlNeedPreamble(param)) {
        std::string preamble = VlPreamble(param);
        // SendCmdData returns 1 on success; any other value ends setup before the probe.
        if (channel.SendCmdData(preamble.data(), static_cast<int>(preamble.size()), sendRetries) != 1)
            return SETUP_SEND_FAILED;
        // A 100 ms pause follows the preamble before the channel is used again.
        usleep(100 * 1000);
    }
    // If the pair cannot be created, VlBuildKeyExchange later returns null and setup reports a
    // send failure.
    enc.RsaCreateRootCert();
    VlProbeDecision decision = PROBE_NEITHER;
    if (!VlProbeCamera(param, useHttps, &decision, &channel)) return SETUP_PROBE_FAILED;
    if (decision == PROBE_PLAIN) return SETUP_PLAIN;
    if (decision == PROBE_NEITHER) return SETUP_NEITHER;
    int len = 0;
    char* msg = VlBuildKeyExchange(enc, len);
    if (!msg) return SETUP_SEND_FAILED;
    int rc = channel.SendCmdData(msg, len, sendRetries);
    // The message is freed whatever the send returned.
    std::free(msg);
    return rc == 1 ? SETUP_ENCRYPT : SETUP_SEND_FAILED;
}
