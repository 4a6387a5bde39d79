// The texts the virtual camera's web server answers with: "<CGI_Result>" blocks for the CGI
// commands the client uses, and the legacy credential page.
#pragma once

#include <string>

namespace camsim {

// The rows of the client's decision on the "getSWFlag" answer, each one an answer kind.
enum class SwFlagRow {
    NoBody,         // an empty body
    NoCgiResult,    // a body without "<CGI_Result>"
    ResultMissing,  // a block without "<result>"
    ResultNonZero,  // "<result>" other than 0
    FlagMissing,    // result 0, no "<flag>"
    FlagShort,      // result 0, a one-character flag
    FlagNotSet,     // result 0, next-to-last flag character not "1" ("01")
    FlagSet,        // result 0, "<flag>10</flag>": the camera wants encryption
};
constexpr SwFlagRow kAllSwFlagRows[] = {
    SwFlagRow::NoBody,      SwFlagRow::NoCgiResult, SwFlagRow::ResultMissing, SwFlagRow::ResultNonZero,
    SwFlagRow::FlagMissing, SwFlagRow::FlagShort,   SwFlagRow::FlagNotSet,    SwFlagRow::FlagSet,
};

// Names used on the command line: "no-body", "no-cgi-result", "no-result", "result-nonzero",
// "no-flag", "flag-short", "flag-not-set", "flag-set".
const char* SwFlagRowName(SwFlagRow row);
bool ParseSwFlagRow(const std::string& name, SwFlagRow* row);

// What the camera says about itself.
struct DeviceFacts {
    std::string productName = "KV-C2 Virtual";
    std::string modelName = "KV-C2";
    std::string serialNo = "KV00000000000001";
    std::string firmwareVer = "2.81.2.29";
    std::string hardwareVer = "1.6.5.0";
    std::string mac = "00626E000001";
    int motionAreaRows = 10;
    int motionAreaCols = 10;
    int webPort = 88;
    int mediaPort = 88;
    int httpsPort = 443;
    int onvifPort = 888;
};

std::string SwFlagBody(SwFlagRow row);
std::string DevInfoBody(const DeviceFacts& facts);
std::string ProductAllInfoBody(const DeviceFacts& facts);
std::string PortInfoBody(const DeviceFacts& facts);
// A block carrying only a result code (-1 unknown command, -2 wrong user name or password).
std::string ResultBody(int result);
std::string CheckUserAccepted(int privilege);
std::string CheckUserRefused();

}  // namespace camsim
