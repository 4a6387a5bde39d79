// What the player tests share: a small stand-in for the controller (the supervision thread's
// messages collected, a selected flag, the root layer, the connection record), the virtual cameras
// of both families, the main run loop turned while waiting, pictures read back through the
// compositor, and WAV files for the speaker and the microphone.
#pragma once

#include "media/media_harness.h"

#include "LegacyCamera.h"
#include "Pictures.h"
#include "media/VXInputAudio.h"
#include "media/VXOutputAudio.h"
#include "media/playCtrl.h"
#include "view/Display.h"
#include "view/PlayView.h"

#include <kestrova/g726.h>
#include <kestrova/imaadpcm.h>
#include <kestrova/vlrecords.h>
#include <kp/compositor.h>
#include <kp/run_loop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player_test {

using kestrova::plugin::MAXAUDIOBUF;
using kestrova::plugin::playCtrl;
using kestrova::plugin::PlayView;

// Turns the main run loop until pred holds or ms have passed.
inline bool Pump(const std::function<bool()>& pred, int ms) {
    return kp::RunLoop::main().runUntil(pred, std::chrono::milliseconds(ms));
}
inline void PumpFor(int ms) { kp::RunLoop::main().runFor(std::chrono::milliseconds(ms)); }

// Waits without turning the main loop (work queued to it stays queued).
inline bool WaitOff(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Posted {
    uint32_t msg;
    int64_t p1, p2;
};

// The controller's part of the player's world.
class StandIn {
public:
    // netType: 4 TCP, 3 UDT, 1 legacy.
    StandIn(const tagCtrlThreadParam& p, int netType, int width = 640, int height = 480) : param(p) {
        root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, width, height));
        player = playCtrl::create();
        player->setSelectPoint(&selected);
        playCtrl* raw = player.get();
        player->SetMainThread([this, raw](uint32_t msg, int64_t a, int64_t b) {
            {
                std::lock_guard<std::mutex> g(lock_);
                posted_.push_back({msg, a, b});
            }
            // As the supervision thread does for 203 and 204.
            if (closeOnEnd && (msg == 203 || msg == 204)) raw->CloseOnMain();
        });
        player->SetSuperLayer(root);
        player->setMAvNetType(netType);
        player->setMCanOpen(true);
        outWav = dir.file("out.wav");
        kp::audio::Options out, in;
        out.backend = kp::audio::Backend::Wav;
        out.wavPath = outWav;
        in.backend = kp::audio::Backend::Null;
        player->setAudioOptions(out, in);
    }
    ~StandIn() { player.reset(); }

    void open(const char* url = nullptr) { player->Open(url, &param); }

    std::vector<Posted> posted() {
        std::lock_guard<std::mutex> g(lock_);
        return posted_;
    }
    std::vector<Posted> posted(uint32_t msg) {
        std::vector<Posted> v;
        for (auto& p : posted())
            if (p.msg == msg) v.push_back(p);
        return v;
    }
    size_t count(uint32_t msg) { return posted(msg).size(); }
    void clearPosted() {
        std::lock_guard<std::mutex> g(lock_);
        posted_.clear();
    }
    bool waitPosted(uint32_t msg, int ms, size_t n = 1) {
        return Pump([&] { return count(msg) >= n; }, ms);
    }

    // Waits for a decoded picture to be uploaded into a displayed renderer; returns the composite.
    bool shownPicture(kp::Image* out, int ms = 15000) {
        auto view = player->mlayer();
        if (!Pump([&] { return !view->isClear() && player->decodedPictures() > 0; }, ms)) return false;
        auto display = view->_display();
        kp::composite(root);  // gives the renderer its context
        uint64_t base = player->decodedPictures();
        if (!Pump([&] { return display->hasPicture() && player->decodedPictures() > base + 1; }, ms)) return false;
        *out = kp::composite(root);
        return true;
    }

    TempDir dir;
    tagCtrlThreadParam param;
    std::atomic<bool> selected{true};
    std::atomic<bool> closeOnEnd{true};
    std::shared_ptr<kp::Layer> root;
    std::shared_ptr<playCtrl> player;
    std::string outWav;

private:
    std::mutex lock_;
    std::vector<Posted> posted_;
};

// The sample data of a WAV file (empty when there is none).
inline std::string WavData(const std::string& path) {
    std::string f = ReadFile(path);
    if (f.size() < 44) return std::string();
    return f.substr(44);
}

inline void PutLE16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
inline void PutLE32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A mono 8 kHz 16-bit WAV file holding pcm.
inline void WriteWav(const std::string& path, const std::string& pcm) {
    std::string h = "RIFF";
    PutLE32(h, static_cast<uint32_t>(36 + pcm.size()));
    h += "WAVEfmt ";
    PutLE32(h, 16);
    PutLE16(h, 1);
    PutLE16(h, 1);
    PutLE32(h, 8000);
    PutLE32(h, 16000);
    PutLE16(h, 2);
    PutLE16(h, 16);
    h += "data";
    PutLE32(h, static_cast<uint32_t>(pcm.size()));
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f != nullptr);
    fwrite(h.data(), 1, h.size(), f);
    fwrite(pcm.data(), 1, pcm.size(), f);
    fclose(f);
}

// count blocks of `bytes` bytes, each a tone of its own pitch and loudness, so no two are alike.
inline std::string DistinctBlocks(int count, int bytes) {
    std::string pcm;
    int samples = bytes / 2;
    for (int k = 0; k < count; ++k) {
        double f = 300 + 37 * k, a = 3000 + 250 * (k % 9);
        for (int i = 0; i < samples; ++i) {
            auto v = static_cast<int16_t>(a * std::sin(2 * M_PI * f * i / 8000.0));
            PutLE16(pcm, static_cast<uint16_t>(v));
        }
    }
    return pcm;
}

// A tone as G.726 frames: frame i holds blocks[i] blocks (120 bytes each) plus extra[i] odd bytes.
inline std::string G726Tone(int blocks, int first) {
    std::string out;
    for (int b = 0; b < blocks; ++b) {
        int16_t pcm[G726_BLOCK_SAMPLES];
        for (int i = 0; i < G726_BLOCK_SAMPLES; ++i)
            pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * ((first + b) * G726_BLOCK_SAMPLES + i) / 8000.0));
        char code[G726_BLOCK_CODE_BYTES];
        g726_Encode(pcm, code);
        out.append(code, sizeof code);
    }
    return out;
}

// What the player plays for a G.726 frame: every whole block decoded, the rest dropped.
inline std::string G726Decoded(const std::string& frame) {
    std::string out;
    for (size_t at = 0; at + G726_BLOCK_CODE_BYTES <= frame.size(); at += G726_BLOCK_CODE_BYTES) {
        char pcm[G726_BLOCK_PCM_BYTES];
        g726_Decode(reinterpret_cast<const unsigned char*>(frame.data() + at), pcm);
        out.append(pcm, sizeof pcm);
    }
    return out;
}

// The legacy family's stand-in controller: the control road that logs in, starts video (and on
// request sound and talk), passes the media id to the player and the talk grant to it.
class LegacyRoad {
public:
    LegacyRoad(tagCtrlThreadParam* param, std::shared_ptr<playCtrl> player) : player_(std::move(player)) {
        road_ = vl_open_ctrl_road(VL_ROAD_MJPEG, param, &LegacyRoad::onMsg, this, 0);
    }
    ~LegacyRoad() { vl_close_ctrl_road(road_); }
    void startAudio() { vl_post_ctrl_road_msg(road_, VL_ROAD_MSG_MJ_AUDIO, 0, 0); }
    void startTalk() { vl_post_ctrl_road_msg(road_, VL_ROAD_MSG_MJ_TALK, 0, 0); }
    // The camera does not answer a talk end: the controller clears the flag itself.
    void stopTalk() {
        player_->CloseTalkRet();
        vl_post_ctrl_road_msg(road_, VL_ROAD_MSG_MJ_TALK, 0, 1);
    }
    std::atomic<bool> verified{false};
    std::atomic<unsigned> mediaId{0};

private:
    static void onMsg(int id, void* data, void* user, int length) {
        auto* self = static_cast<LegacyRoad*>(user);
        int value = data ? *static_cast<int32_t*>(data) : -1;
        if (id == NET_MSG_VERIFY && !self->verified.exchange(true)) {
            // The handle is stored once vl_open_ctrl_road has returned to the constructor.
            VL_ROAD road = nullptr;
            for (int i = 0; i < 1000 && !(road = self->road_.load()); ++i) usleep(1000);
            vl_post_ctrl_road_msg(road, VL_ROAD_MSG_MJ_VIDEO, 0, 0);
        }
        if (id == NET_MSG_LIVE && value == 10) {
            self->mediaId = static_cast<unsigned>(length);
            self->player_->MJ_videoStart(static_cast<unsigned>(length));
        }
        if (id == NET_MSG_TALK) {
            if (value == 19) self->player_->StartTalkRetMJ();
            else self->player_->CloseTalkRet();
        }
    }
    std::shared_ptr<playCtrl> player_;
    std::atomic<VL_ROAD> road_{nullptr};
};

inline tagCtrlThreadParam LegacyParam(unsigned short port) {
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    p.port = port;
    std::strcpy(p.userName, "admin");
    p.accessMode = 2;
    p.webPort = port;
    return p;
}

}  // namespace player_test
