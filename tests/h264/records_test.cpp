/*
 * Checks that the device records sit in memory exactly as they travel on the wire, with no
 * alignment padding. It also checks the length-bounded record reader, the rounding of payload
 * sizes to AES blocks, the login record built from connection parameters, and the file name taken
 * from an upload path. The offset table and the byte-level tests write raw bytes and read them
 * back through the struct fields, so a change to any record layout shows up here as a named field.
 */
#include "h264/Records.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// One field's real offset from offsetof, set against the wire offset it must have, with a
// printable name for the failure message.
struct Field {
    const char* name;
    size_t offset;
    size_t expected;
};

// Stringizing and adjacent-literal joining turn AT(tagLoginReqMsg, userName, 0) into the name
// "tagLoginReqMsg.userName".
#define AT(rec, f, off) Field{#rec "." #f, offsetof(rec, f), off}

TEST(Records, FieldsStandAtTheirWireOffsets) {
    // Odd offsets such as presetPointList at 9 or mac at 934 can only hold in a packed layout, so
    // any padding a compiler added would show here.
    const Field fields[] = {
        AT(tagLoginReqMsg, userName, 0), AT(tagLoginReqMsg, password, 64), AT(tagLoginReqMsg, userId, 128),
        AT(tagLoginReqMsg, accessMode, 132), AT(tagLoginReqMsg, reserved, 136),
        AT(tagUploadPieceMsg, fileName, 0), AT(tagUploadPieceMsg, fileSize, 64), AT(tagUploadPieceMsg, kind, 68),
        AT(tagUploadPieceMsg, pieceCount, 70), AT(tagUploadPieceMsg, pieceIndex, 72),
        AT(tagUploadPieceMsg, dataLength, 74), AT(tagUploadPieceMsg, data, 76),
        AT(tagInitInfoMsg, result, 0), AT(tagInitInfoMsg, recordState, 4), AT(tagInitInfoMsg, isMute, 5),
        AT(tagInitInfoMsg, volume, 6), AT(tagInitInfoMsg, ledState, 7), AT(tagInitInfoMsg, presetPointCnt, 8),
        AT(tagInitInfoMsg, presetPointList, 9), AT(tagInitInfoMsg, curPresetPoint, 521),
        AT(tagInitInfoMsg, cruiseMapCnt, 553), AT(tagInitInfoMsg, cruiseMapList, 554),
        AT(tagInitInfoMsg, curCruiseMap, 810), AT(tagInitInfoMsg, mainStreamType, 842),
        AT(tagInitInfoMsg, subStreamType, 843), AT(tagInitInfoMsg, streamParam, 844),
        AT(tagInitInfoMsg, brightness, 924), AT(tagInitInfoMsg, contrast, 925), AT(tagInitInfoMsg, hue, 926),
        AT(tagInitInfoMsg, saturation, 927), AT(tagInitInfoMsg, sharpness, 928), AT(tagInitInfoMsg, isMirror, 929),
        AT(tagInitInfoMsg, isFlip, 930), AT(tagInitInfoMsg, isAlarming, 931), AT(tagInitInfoMsg, alarmType, 932),
        AT(tagInitInfoMsg, pwrFreq, 933), AT(tagInitInfoMsg, mac, 934), AT(tagInitInfoMsg, infraLedMode, 947),
        AT(tagInitInfoMsg, infraLedState, 951), AT(tagInitInfoMsg, multiDevInfo, 955), AT(tagInitInfoMsg, ver, 2215),
        AT(tagStreamParamInfo, resolution, 0), AT(tagStreamParamInfo, bitRate, 4), AT(tagStreamParamInfo, frameRate, 8),
        AT(tagStreamParamInfo, GOP, 12), AT(tagStreamParamInfo, isVBR, 16),
        AT(tagInitMultiDevInfo, type, 0), AT(tagInitMultiDevInfo, ip, 4), AT(tagInitMultiDevInfo, port, 36),
        AT(tagInitMultiDevInfo, mediaPort, 40), AT(tagInitMultiDevInfo, userName, 44),
        AT(tagInitMultiDevInfo, passWord, 76), AT(tagInitMultiDevInfo, devName, 108),
        AT(tagAllProductInfo, model, 0), AT(tagAllProductInfo, modelName, 4), AT(tagAllProductInfo, language, 37),
        AT(tagAllProductInfo, sensorType, 41), AT(tagAllProductInfo, wifiType, 45), AT(tagAllProductInfo, reserve1, 49),
        AT(tagAllProductInfo, reserve4, 61), AT(tagAllProductInfo, sdFlag, 65), AT(tagAllProductInfo, talkFlag, 75),
        AT(tagAllProductInfo, reserveFlag4, 79), AT(tagAllProductInfo, appVer, 80),
        AT(tagAllProductInfo, mainAudioinfo, 84), AT(tagAllProductInfo, subAudioinfo, 85),
        AT(tagAllProductInfo, reserve, 86),
        AT(tagOSDConfigMsg, isEnableTimeStamp, 0), AT(tagOSDConfigMsg, isEnableDevName, 4),
        AT(tagOSDConfigMsg, dispPos, 8), AT(tagOSDConfigMsg, devName, 12),
        AT(tagVeloBabyInitInfoMsg, musicListCnt, 8), AT(tagVeloBabyInitInfoMsg, curMusicListName, 9),
        AT(tagVeloBabyInitInfoMsg, musicList, 41), AT(tagVeloBabyInitInfoMsg, reserve1, 137),
        AT(tagVeloBabyInitInfoMsg, reserve4, 140), AT(tagVeloBabyInitInfoMsg, reserve6, 204),
    };
    // EXPECT rather than ASSERT, so every misplaced field is reported in one run, each under its
    // own name.
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST(Records, TheVersionFieldReadsBothWays) {
    // The version sits at 2215 as a union. Bytes 2215-2216 are the little-endian 16-bit
    // userRight16 (100 = 0x64), and byte 2217 is verInfo (2). The same four bytes read as the
    // 32-bit userRight give 0x00020064.
    unsigned char raw[sizeof(tagInitInfoMsg)] = {};
    raw[2215] = 0x64;  // userRight16 = 100
    raw[2217] = 0x02;  // verInfo = 2
    tagInitInfoMsg info;
    // A buffer holding the whole record reads successfully.
    ASSERT_TRUE(VlReadRecord(raw, sizeof raw, &info));
    EXPECT_EQ(int(info.ver.v.userRight16), 100);
    EXPECT_EQ(int(info.ver.v.verInfo), 2);
    EXPECT_EQ(int(info.ver.userRight), 0x00020064);
}

// A 100-byte payload is shorter than the record, so the read reports false. It still copies the
// 100 bytes that arrived (result becomes 0x11111111) and leaves every later byte, the version
// included, zero.
TEST(Records, ReadersAreBoundedByWhatArrived) {
    std::string payload(100, '\x11');
    tagInitInfoMsg info;
    EXPECT_FALSE(VlReadRecord(payload.data(), int(payload.size()), &info));
    EXPECT_EQ(int(info.result), 0x11111111);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[99], 0x11);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[100], 0);
    EXPECT_EQ(int(info.ver.userRight), 0);

    // A padded (encrypted) payload holds the whole record and more.
    std::string padded(2224, '\x22');
    EXPECT_TRUE(VlReadRecord(padded.data(), int(padded.size()), &info));
    tagAllProductInfo product;
    // A null buffer or a negative length gives false and a zeroed record, as the model field
    // shows.
    EXPECT_FALSE(VlReadRecord(nullptr, 342, &product));
    EXPECT_FALSE(VlReadRecord(padded.data(), -5, &product));
    EXPECT_EQ(int(product.model), 0);
}

// Each pair is a plain size and its size rounded up to whole 16-byte AES blocks: 164 becomes 176,
// 2219 becomes 2224, an exact multiple stays as it is, and 0 stays 0.
TEST(Records, EncryptedSizesAreWholeAesBlocks) {
    const std::pair<int, int> sizes[] = {{164, 176}, {4, 16}, {2219, 2224}, {16, 16}, {1, 16},
                                         {76, 80},   {342, 352}, {545, 560}, {32, 32}, {0, 0}};
    for (auto [plain, enc] : sizes) EXPECT_EQ(VlEncryptedSize(plain), enc) << plain;
}

// The login copies the user name, and copies the password only up to 63 characters plus a
// terminator when the source fills its 64 bytes. Only the low 32 bits of the 64-bit id go out,
// little-endian, so 0x55667788 lays down 0x88 first and 0x55 last. accessMode keeps its sign, and
// the reserved bytes up to 164 stay zero.
TEST(Records, LoginCarriesCredentialsIdAndSignExtendedMode) {
    tagCtrlThreadParam p{};
    p.userId = 0x1122334455667788ull;
    std::strcpy(p.userName, "admin");
    std::memset(p.password, 'p', sizeof p.password);  // no terminator: must not run past the field
    p.accessMode = -2;
    tagLoginReqMsg login;
    VlBuildLogin(p, &login);
    EXPECT_STREQ(login.userName, "admin");
    EXPECT_EQ(strnlen(login.password, 64), 63u);
    const auto* raw = reinterpret_cast<const unsigned char*>(&login);
    EXPECT_EQ(raw[128], 0x88);
    EXPECT_EQ(raw[131], 0x55);
    EXPECT_EQ(int(login.accessMode), -2);
    for (int i = 136; i < 164; ++i) EXPECT_EQ(raw[i], 0);
}

// The name is whatever follows the last '/'. A path without a slash is returned whole, and a
// trailing slash or a null path gives the empty string.
TEST(Records, UploadFileNameIsWhatFollowsTheLastSlash) {
    EXPECT_STREQ(VlUploadFileName("/a/b/fw.bin"), "fw.bin");
    EXPECT_STREQ(VlUploadFileName("fw.bin"), "fw.bin");
    EXPECT_STREQ(VlUploadFileName("/dir/"), "");
    EXPECT_STREQ(VlUploadFileName(nullptr), "");
}

}  // namespace
