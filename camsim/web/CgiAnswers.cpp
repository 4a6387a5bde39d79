/*
 * Builds the text bodies the web server sends, mostly "<CGI_Result>" blocks made of Field lines
 * wrapped by Block. kRowNames ties each SwFlagRow to its command-line name and serves lookups in
 * both directions, so a new row needs an entry there as well as a case in SwFlagBody.
 */
#include "web/CgiAnswers.h"

namespace camsim {

namespace {

struct RowName {
    SwFlagRow row;
    const char* name;
};
constexpr RowName kRowNames[] = {
    {SwFlagRow::NoBody, "no-body"},           {SwFlagRow::NoCgiResult, "no-cgi-result"},
    {SwFlagRow::ResultMissing, "no-result"},  {SwFlagRow::ResultNonZero, "result-nonzero"},
    {SwFlagRow::FlagMissing, "no-flag"},      {SwFlagRow::FlagShort, "flag-short"},
    {SwFlagRow::FlagNotSet, "flag-not-set"},  {SwFlagRow::FlagSet, "flag-set"},
};

std::string Block(const std::string& inner) { return "<CGI_Result>\n" + inner + "</CGI_Result>\n"; }

std::string Field(const char* name, const std::string& value) {
    // Each field is its own line, indented four spaces, with the value inserted as given:
    // Field("result", 0) gives "    <result>0</result>\n".
    return std::string("    <") + name + ">" + value + "</" + name + ">\n";
}

std::string Field(const char* name, int value) { return Field(name, std::to_string(value)); }

}  // namespace

const char* SwFlagRowName(SwFlagRow row) {
    for (const RowName& r : kRowNames)
        if (r.row == row) return r.name;
    // A row missing from kRowNames prints as "?".
    return "?";
}

bool ParseSwFlagRow(const std::string& name, SwFlagRow* row) {
    for (const RowName& r : kRowNames) {
        if (name == r.name) {
            *row = r.row;
            return true;
        }
    }
    // An unknown name returns false and leaves *row as it was.
    return false;
}

std::string SwFlagBody(SwFlagRow row) {
    switch (row) {
    case SwFlagRow::NoBody: return "";
    case SwFlagRow::NoCgiResult: return "<html><body>404 unknown command</body></html>\n";
    case SwFlagRow::ResultMissing: return Block(Field("flag", "10"));
    case SwFlagRow::ResultNonZero: return Block(Field("result", -3));
    case SwFlagRow::FlagMissing: return Block(Field("result", 0));
    case SwFlagRow::FlagShort: return Block(Field("result", 0) + Field("flag", "1"));
    // The next-to-last character here is "0", the reverse of FlagSet's "10"; FlagShort's single
    // character has no next-to-last character at all.
    case SwFlagRow::FlagNotSet: return Block(Field("result", 0) + Field("flag", "01"));
    case SwFlagRow::FlagSet: return Block(Field("result", 0) + Field("flag", "10"));
    }
    // Reached only for a value outside the enumerators, which gets the same empty body as NoBody.
    return "";
}

std::string DevInfoBody(const DeviceFacts& f) {
    // The device name and clock fields are fixed, so only the DeviceFacts members vary between
    // answers.
    return Block(Field("result", 0) + Field("productName", f.productName) + Field("serialNo", f.serialNo) +
                 Field("devName", "camsim") + Field("mac", f.mac) + Field("year", 2026) + Field("mon", 1) +
                 Field("day", 1) + Field("hour", 12) + Field("min", 0) + Field("sec", 0) +
                 Field("timeZone", 0) + Field("firmwareVer", f.firmwareVer) +
                 Field("hardwareVer", f.hardwareVer));
}

std::string ProductAllInfoBody(const DeviceFacts& f) {
    return Block(Field("result", 0) + Field("modelName", f.modelName) + Field("productName", f.productName) +
                 Field("language", 1) + Field("sensorType", 20) + Field("wifiType", 1) + Field("sdFlag", 1) +
                 Field("outdoorFlag", 0) + Field("ptFlag", 1) + Field("zoomFlag", 0) + Field("rs485Flag", 0) +
                 Field("ioAlarmFlag", 1) + Field("onvifFlag", 1) + Field("p2pFlag", 0) + Field("wpsFlag", 0) +
                 Field("audioFlag", 1) + Field("talkFlag", 1) + Field("reserveFlag", "00000000") +
                 Field("motionAreaRows", f.motionAreaRows) + Field("motionAreaCols", f.motionAreaCols));
}

std::string PortInfoBody(const DeviceFacts& f) {
    return Block(Field("result", 0) + Field("webPort", f.webPort) + Field("mediaPort", f.mediaPort) +
                 Field("httpsPort", f.httpsPort) + Field("onvifPort", f.onvifPort));
}

std::string ResultBody(int result) { return Block(Field("result", result)); }

std::string CheckUserAccepted(int privilege) {
    // Sets empty user and pwd variables and pri to the privilege, for example "var pri=2;".
    return "var user=\"\";\nvar pwd=\"\";\nvar pri=" + std::to_string(privilege) + ";\n";
}

std::string CheckUserRefused() { return "var result=\"Auth Failed\";\n"; }

}  // namespace camsim
