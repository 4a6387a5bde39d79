/* The H.264 cameras' wire records: packed, little-endian, at fixed offsets. Sizes are checked at
 * compile time. Read them from a received payload only through the SDK's bounded readers. */
#ifndef KESTROVA_VLRECORDS_H
#define KESTROVA_VLRECORDS_H

#include <stdint.h>

#ifdef __cplusplus
#define VL_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define VL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Commands of the control channel, client to device. */
enum {
    CTRL_LOGIN = 12,
    CTRL_HEAD_ONLY_14 = 14, /* header only; always plain */
    CTRL_KEEPALIVE = 15,
    CTRL_CGI_REQUEST = 114,
    CTRL_CGI_RESULT = 115,
    CTRL_KEY_EXCHANGE = 600,
    CTRL_UPLOAD_DATA = 601
};

/* Messages of the control channel, device to client: the command is the callback id. */
enum {
    NET_MSG_OSD_CONFIG = 28,
    NET_MSG_INIT_INFO = 100,
    NET_MSG_RECORD_STATE = 102,
    NET_MSG_VOLUME = 103,
    NET_MSG_WIFI_STATE = 104,
    NET_MSG_LED_STATE = 105,
    NET_MSG_PRESET_POINT = 106,
    NET_MSG_CRUISE_MAP = 107,
    NET_MSG_MIRROR_FLIP = 108,
    NET_MSG_STREAM_PARAM = 109,
    NET_MSG_IMAGE_SETTING = 110,
    NET_MSG_ALARM_STATE = 111,
    NET_MSG_PWR_FREQ = 112,
    NET_MSG_STREAM_TYPE = 113,
    NET_MSG_CGI_RESULT = 115,
    NET_MSG_SNAPSHOT = 116,
    NET_MSG_SUB_STREAM_TYPE = 119,
    NET_MSG_SUB_STREAM_PARAM = 120,
    NET_MSG_MUSIC_STATE = 151,
    NET_MSG_MUSIC_FORMAT_ERR = 152,
    NET_MSG_MUSIC_PLAY_MODE = 153,
    NET_MSG_MUSIC_DORMANT_TIME = 154,
    NET_MSG_MUSIC_PATH = 155,
    NET_MSG_MUSIC_LISTS = 156,
    NET_MSG_MUSIC_AUDIO_VOLUME = 157,
    NET_MSG_BABY_TEMPERATURE = 158,
    NET_MSG_BABY_RECORD_FTP_STATE = 159,
    NET_MSG_CLOUD = 160,
    NET_MSG_SD_CARD_STORAGE = 162,
    NET_MSG_PRODUCT_ALL_INFO = 200,
    NET_MSG_AUDIO_ALARM_STATE = 300,
    NET_MSG_PTZ_GUARD_POSITION = 303,
    NET_MSG_NOTIFY_602 = 602,
    NET_MSG_NOTIFY_604 = 604,
    NET_MSG_NOTIFY_605 = 605
};

/* Events the control session raises itself (callback ids below 100). */
enum {
    NET_MSG_CONNECT_FAILED = 8,        /* int32 status: 1 no host / TCP timed out, 2 UDT failed */
    NET_MSG_PRODUCT_NAME = 13,         /* 256-byte area */
    NET_MSG_HTTPS_PORT = 14,           /* 20-byte area */
    NET_MSG_DEV_ALL_INFO = 15,         /* 1000-byte area */
    NET_MSG_MOTION_ROWS = 16,          /* 20-byte area */
    NET_MSG_MOTION_COLS = 17,          /* 20-byte area */
    NET_MSG_ENCRYPT_READY = 18,        /* one byte, 1 */
    NET_MSG_CGI_DEV_INFO = 20,         /* CGI result block */
    NET_MSG_CGI_PRODUCT_ALL_INFO = 21, /* CGI result block */
    NET_MSG_CGI_PORT_INFO = 22,        /* CGI result block */
    NET_MSG_DEVICE_RESTART = 24        /* CGI result block */
};

/* Events the legacy MJPEG control session raises besides NET_MSG_LIVE (4, int32 10 started or 13
 * error; length the stream value or the camera's result) and NET_MSG_CONNECT_FAILED (8, also the
 * camera's messages 17, 18 and 25 with lengths 21, 22 and 23). */
enum {
    NET_MSG_LOGIN = 2,     /* int32: 5 accepted, 6 refused; length: the camera's result */
    NET_MSG_VERIFY = 3,    /* 7 bytes: uint16 result, one byte of the answer, int32 privilege */
    NET_MSG_AUDIO = 6,     /* int32: 14 started, 18 error; length as for NET_MSG_LIVE */
    NET_MSG_TALK = 7,      /* int32: 19 started, 20 error; length as for NET_MSG_LIVE */
    NET_MSG_PRIVILEGE = 11 /* int32: 1 credentials accepted, 0 refused */
};

/* The int32 behind `data` of the legacy control session's events. */
enum {
    MJ_LOGIN_ACCEPTED = 5,
    MJ_LOGIN_REFUSED = 6,
    MJ_VIDEO_STARTED = 10,
    MJ_VIDEO_ERROR = 13,
    MJ_AUDIO_STARTED = 14,
    MJ_AUDIO_ERROR = 18,
    MJ_TALK_STARTED = 19,
    MJ_TALK_ERROR = 20
};

/* The message (vl_post_media_msg) that hands a legacy media device its media id, the length of
 * the NET_MSG_LIVE event that reported the video start, in param1. */
enum { MJ_MSG_MEDIA_ID = 15 };

#pragma pack(push, 1)

/* Payload of CTRL_LOGIN. */
typedef struct tagLoginReqMsg {
    char userName[64];
    char password[64];
    uint32_t userId;    /* low 32 bits of tagCtrlThreadParam.userId */
    int32_t accessMode; /* sign-extended */
    uint8_t reserved[28];
} tagLoginReqMsg;

/* Payload of CTRL_UPLOAD_DATA: one piece of a firmware or configuration file. */
typedef struct tagUploadPieceMsg {
    char fileName[64];  /* after the last '/', NUL-terminated */
    int32_t fileSize;
    int16_t kind;       /* 1 firmware, 0 configuration */
    int16_t pieceCount; /* fileSize / 1024 rounded up */
    int16_t pieceIndex; /* from 0 */
    int16_t dataLength; /* 1 to 1024 */
    uint8_t data[1024]; /* zero after dataLength */
} tagUploadPieceMsg;

typedef struct tagStreamParamInfo {
    int32_t resolution;
    int32_t bitRate;
    int32_t frameRate;
    int32_t GOP;
    int32_t isVBR;
} tagStreamParamInfo;

typedef struct tagInitMultiDevInfo {
    int32_t type;
    char ip[32];
    int32_t port;
    int32_t mediaPort;
    char userName[32];
    char passWord[32];
    char devName[32];
} tagInitMultiDevInfo;

/* Message 100: login accepted, with the device's state. */
typedef struct tagInitInfoMsg {
    int32_t result;
    uint8_t recordState;
    uint8_t isMute;
    uint8_t volume;
    uint8_t ledState;
    uint8_t presetPointCnt;
    char presetPointList[16][32];
    char curPresetPoint[32];
    uint8_t cruiseMapCnt;
    char cruiseMapList[8][32];
    char curCruiseMap[32];
    uint8_t mainStreamType;
    uint8_t subStreamType;
    tagStreamParamInfo streamParam[4];
    uint8_t brightness;
    uint8_t contrast;
    uint8_t hue;
    uint8_t saturation;
    uint8_t sharpness;
    uint8_t isMirror;
    uint8_t isFlip;
    uint8_t isAlarming;
    uint8_t alarmType;
    uint8_t pwrFreq;
    char mac[13];
    int32_t infraLedMode;
    int32_t infraLedState;
    tagInitMultiDevInfo multiDevInfo[9];
    /* userRight as int32, or userRight (int16) then verInfo (int16) */
    union {
        int32_t userRight;
        struct {
            int16_t userRight16;
            int16_t verInfo;
        } v;
    } ver;
} tagInitInfoMsg;

/* Message 200: product information. */
typedef struct tagAllProductInfo {
    int32_t model;
    char modelName[33];
    int32_t language;
    int32_t sensorType;
    int32_t wifiType;
    int32_t reserve1;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    uint8_t sdFlag;
    uint8_t outdoorFlag;
    uint8_t ptFlag;
    uint8_t zoomFlag;
    uint8_t rs485Flag;
    uint8_t ioAlarmFlag;
    uint8_t onvifFlag;
    uint8_t p2pFlag;
    uint8_t wpsFlag;
    uint8_t audioFlag;
    uint8_t talkFlag;
    uint8_t reserveFlag1;
    uint8_t reserveFlag2;
    uint8_t reserveFlag3;
    uint8_t reserveFlag4;
    char appVer[4];
    int8_t mainAudioinfo;
    int8_t subAudioinfo;
    int32_t reserve[64];
} tagAllProductInfo;

/* Message 28: OSD configuration. */
typedef struct tagOSDConfigMsg {
    int32_t isEnableTimeStamp;
    int32_t isEnableDevName;
    int32_t dispPos;
    char devName[64];
} tagOSDConfigMsg;

/* The baby-monitor state, assembled in memory from messages 151 to 159; never sent whole. */
typedef struct tagVeloBabyInitInfoMsg {
    uint8_t musicState;
    uint8_t musicPlayMode;
    uint8_t musicPlayPath;
    uint8_t playDomantTimeMinutes;
    uint8_t curTemperature;
    uint8_t isSoundOpen;
    uint8_t soundVolume;
    uint8_t musicListResult;
    uint8_t musicListCnt;
    char curMusicListName[32];
    char musicList[3][32];
    uint8_t reserve1;
    uint8_t reserve2;
    uint8_t reserve3;
    char reserve4[32];
    char reserve5[32];
    char reserve6[32];
} tagVeloBabyInitInfoMsg;

#pragma pack(pop)

VL_STATIC_ASSERT(sizeof(tagLoginReqMsg) == 164, "login record is 164 bytes");
VL_STATIC_ASSERT(sizeof(tagUploadPieceMsg) == 1100, "upload piece is 1100 bytes");
VL_STATIC_ASSERT(sizeof(tagStreamParamInfo) == 20, "stream parameters are 20 bytes");
VL_STATIC_ASSERT(sizeof(tagInitMultiDevInfo) == 140, "multi-device entry is 140 bytes");
VL_STATIC_ASSERT(sizeof(tagInitInfoMsg) == 2219, "init info is 2219 bytes");
VL_STATIC_ASSERT(sizeof(tagAllProductInfo) == 342, "product info is 342 bytes");
VL_STATIC_ASSERT(sizeof(tagOSDConfigMsg) == 76, "OSD config is 76 bytes");
VL_STATIC_ASSERT(sizeof(tagVeloBabyInitInfoMsg) == 236, "baby-monitor state is 236 bytes");

#ifdef __cplusplus
}
#endif

#endif
