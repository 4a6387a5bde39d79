/*
 * Drives one channel's player. Open creates a decoder and a network session for the live or
 * playback page. The session's threads then deliver frames to vlframeCall, decoded-picture reports
 * to vlDecodeCall and status to vlmsgCall. Close takes the session down first and then the decoder
 * and the recorder's file. Video frames are decoded, drawn and handed to the Recorder while it is
 * armed. Sound frames are decoded according to the camera's access mode and written to the speaker
 * and the recorder, while microphone blocks are encoded and sent as talk data while talk is on.
 * Main-thread work is queued with runOnMain carrying the open generation, so it does nothing once
 * its stream is closed or replaced.
 */
#include "media/playCtrl.h"

#include "media/Recorder.h"
#include "media/VXInputAudio.h"
#include "media/VXOutputAudio.h"
#include "view/Display.h"
#include "view/PlayView.h"
#include "view/VXFullScreenView.h"

#include <kestrova/g726.h>
#include <kestrova/imaadpcm.h>
#include <kp/main_thread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace kestrova {
namespace plugin {

namespace {

constexpr unsigned kGLYCbCr422 = 0x85B9;       // GL_YCBCR_422_APPLE
constexpr unsigned kGLUnsigned88Rev = 0x85BB;  // GL_UNSIGNED_SHORT_8_8_REV_APPLE
constexpr int kUrlSize = 128;
constexpr int kRawSoundLimit = 9499;  // bytes of one raw PCM frame
constexpr int kG726Block = G726_BLOCK_CODE_BYTES;  // 120 -> 960
constexpr int kImaBlock = 160;                     // 160 -> 640
constexpr int kTalkBlockH264 = G726_BLOCK_PCM_BYTES;
constexpr int kTalkBlockMJ = 640;
constexpr int kPlaybackQueueConfig = 50 * 65536 + 500;
constexpr int kReserved = 258;

// The count of decoders made by newDecoder less those released; liveDecoders returns it.
std::atomic<int> gLiveDecoders{0};
// While true, every player's decode in vlframeCall takes gMutex2, so decodes run one at a time;
// setDecodeLockForMeasurement switches this.
std::atomic<bool> gDecodeLock{true};
// Beyond this many stored latencies, new measurements are dropped until takeFrameLatencies empties
// the list.
constexpr size_t kMaxLatencies = 65536;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VL_DECODER_HANDLE newDecoder() {
    ++gLiveDecoders;
    return VL_Create_Decoder();
}

void releaseDecoder(VL_DECODER_HANDLE h) {
    VL_Release_Decoder(h);
    --gLiveDecoders;
}

// The C callbacks below receive this player as user; a null user, or a null frame, is ignored.
void vl_msgCall(int id, void* data, void* user, int arg) {
    if (user) static_cast<playCtrl*>(user)->vlmsgCall(id, data, arg);
}

void vl_frameCall(int type, FRAME_HEAD* frame, void* user, int /*channel*/) {
    if (user && frame) static_cast<playCtrl*>(user)->vlframeCall(type, frame, static_cast<int>(frame->length));
}

void vl_decodeCall(int /*reserved*/, void* picture, void* user) {
    if (user) static_cast<playCtrl*>(user)->vlDecodeCall(static_cast<DECODE_FRAME*>(picture));
}

void exitfullscreen(void* user) {
    if (user) static_cast<playCtrl*>(user)->ExitFullScreen();
}

void input_audio_callback(const void* block, int length, int index, const kp::audio::TimeStamp* time, void* user) {
    if (!user) return;
    static_cast<playCtrl*>(user)->InputAudioCallback(block, length, index, time);
}

void input_audio_callbackMJ(const void* block, int length, int index, const kp::audio::TimeStamp* time, void* user) {
    if (!user) return;
    static_cast<playCtrl*>(user)->InputAudioCallbackMJ(block, length, index, time);
}

}  // namespace

struct playCtrl::State {
    // Main-thread fields (set before a session's threads start, or only read by the main thread).
    char _url[kUrlSize] = {};
    tagCtrlThreadParam* mCtrlParam = nullptr;
    VL_DECODER_HANDLE m_hDecode = nullptr;
    bool mCanbeFull = true;
    std::shared_ptr<PlayView> mlayer;
    std::shared_ptr<kp::Layer> _super_layer;
    std::shared_ptr<VXFullScreenView> _full_view;
    kp::audio::StreamFormat _audio_fmt = kp::audio::pcm8kMono16();
    kp::audio::Options outOptions, inOptions;
    tagOSDConfigMsg mOsd{};
    mutable std::mutex osdLock;

    // The session handle: written on the main thread under netLock; the supervision thread and
    // the control worker post through it under the same lock.
    mutable std::mutex netLock;
    VL_DEVICE mhNet = nullptr;
    std::atomic<bool> hasSession{false};
    // One more for every opened session; work queued to the main thread carries it.
    std::atomic<uint64_t> openGen{0};
    // The session that last reported its end or its close (203, 204).
    std::atomic<uint64_t> endedGen{0};

    std::atomic<int> m_AvNetType{0};
    std::atomic<bool> mCanOpen{false};
    std::atomic<bool> m_bhttps{false};
    std::atomic<int> m_NowPage{PAGE_LIVE};
    std::atomic<int> mPlaying{0};
    std::atomic<bool> m_resolutionChange{false};
    std::atomic<int> frameWidth{0}, frameHeight{0};
    std::atomic<uint64_t> decoded{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<bool> measure{false};
    std::mutex measureLock;
    std::vector<int64_t> latencies;  // guarded by measureLock
    // Points at the owner's selection flag; sound frames are played only while it is set.
    std::atomic<const std::atomic<bool>*> m_pBselect{nullptr};

    // Supervisor poster.
    mutable std::mutex postLock;
    PostToSupervisor post;

    // Sound.
    VXOutputAudio _out_audio;
    VXInputAudio _in_audio;
    std::mutex inLock;  // InitTalkBuf and the release of the microphone
    int inKind = -1;    // block size of the running microphone queue, -1: none
    std::vector<char> m_audioBuf;  // session thread only once a session runs
    std::atomic<bool> mbAudioLive{true};       // live sound off
    std::atomic<bool> mbAudioPlayback{false};  // playback sound muted
    std::atomic<int8_t> m_subAudioType{0};
    ima_adpcm_state deState{};  // decoder: the session thread (reset on the main thread)
    std::mutex deLock;           // the decoder state between MJ_audioInit and the frame path

    // Talk: mbTalk and the session the microphone sends to, under m_talkMutex.
    mutable std::mutex m_talkMutex;
    bool mbTalk = false;
    VL_DEVICE talkNet = nullptr;
    // The encoded talk block, written under m_talkMutex by both microphone callbacks.
    char m_pout[960] = {};
    ima_adpcm_state enState{};

    std::unique_ptr<Recorder> recorder;
};

std::shared_ptr<playCtrl> playCtrl::create() {
    auto p = std::make_shared<playCtrl>();
    return p;
}

playCtrl::playCtrl() : s_(new State) {
    s_->mlayer = PlayView::create();
    s_->mlayer->setMDrawType(PAGE_LIVE);
    s_->m_audioBuf.resize(MAXAUDIOBUF);
    ima_adpcm_init(&s_->deState, 0, 0);
    ima_adpcm_init(&s_->enState, 0, 0);
    State* st = s_.get();
    std::weak_ptr<PlayView> view = s_->mlayer;
    // The poster reads st->post under postLock at every report, so SetMainThread may come later,
    // and the destructor clearing post stops reports. The indicator holds only a weak pointer to
    // the view.
    s_->recorder = std::make_unique<Recorder>(
        [st](uint32_t msg, int64_t p1, int64_t p2) {
            PostToSupervisor post;
            {
                std::lock_guard<std::mutex> g(st->postLock);
                post = st->post;
            }
            if (post) post(msg, p1, p2);
        },
        [view](bool on) {
            if (auto v = view.lock()) {
                v->SetLocalRecordFlg(on);
                if (auto d = v->_display()) d->setMyRecord(on);
            }
        });
}

playCtrl::~playCtrl() {
    // Full screen first, so the window goes and the view is not left in it.
    if (s_->_full_view) {
        if (s_->_full_view->IsFullScreen()) s_->_full_view->LeaveFullScreen();
        s_->_full_view.reset();
    }
    Close();
    // Forgotten once no session thread reads them.
    s_->m_pBselect = nullptr;
    s_->mCtrlParam = nullptr;
    {
        // Released under inLock so that a concurrent InitTalkBuf cannot start a new microphone
        // queue at the same time.
        std::lock_guard<std::mutex> g(s_->inLock);
        s_->_in_audio.ReleaseAudio();
    }
    s_->_out_audio.ReleaseAudio();
    if (s_->mlayer) s_->mlayer->removeFromSuperlayer();
    {
        std::lock_guard<std::mutex> g(s_->postLock);
        s_->post = nullptr;
    }
    // The recorder goes last. Its destructor closes an open file without reports, and post is
    // already empty by then.
    s_->recorder.reset();
}

// ---- wiring ----

void playCtrl::setSelectPoint(const std::atomic<bool>* selected) { s_->m_pBselect = selected; }

void playCtrl::SetMainThread(PostToSupervisor post) {
    std::lock_guard<std::mutex> g(s_->postLock);
    s_->post = std::move(post);
}

void playCtrl::SetSuperLayer(std::shared_ptr<kp::Layer> layer) {
    // A null layer keeps the current super layer.
    if (!layer) return;
    s_->_super_layer = std::move(layer);
    // In full screen the view stays in the full-screen window; leaving brings it here.
    if (IsFullScreen()) return;
    s_->mlayer->setFrame(s_->_super_layer->bounds());
    s_->_super_layer->addSublayer(s_->mlayer);
}

void playCtrl::setMAvNetType(int type) { s_->m_AvNetType = type; }
int playCtrl::mAvNetType() const { return s_->m_AvNetType; }

void playCtrl::SetHttpsFlg(int64_t flag) {
    // Values other than 0 and 1 leave the flag unchanged.
    if (flag == 1) s_->m_bhttps = true;
    else if (flag == 0) s_->m_bhttps = false;
}
bool playCtrl::m_bhttps() const { return s_->m_bhttps; }

void playCtrl::setMCanOpen(bool on) { s_->mCanOpen = on; }
bool playCtrl::mCanOpen() const { return s_->mCanOpen; }

void playCtrl::setMNowPage(int page) {
    s_->m_NowPage = page;
    s_->mlayer->setMDrawType(page);
    switch (page) {
    case PAGE_LIVE:
        s_->mCanbeFull = true;
        break;
    case PAGE_PLAYBACK:
        s_->mCanbeFull = true;
        s_->mlayer->setTxtLayerString("");
        break;
    // PAGE_NONE keeps mCanbeFull as it was; only the motion and area pages forbid full screen.
    case PAGE_NONE:
        s_->mlayer->setTxtLayerString("");
        break;
    case PAGE_MOTION_SET:
    case PAGE_AREA_SET:
        s_->mCanbeFull = false;
        s_->mlayer->setTxtLayerString("");
        break;
    default:
        break;
    }
}
int playCtrl::mNowPage() const { return s_->m_NowPage; }

void playCtrl::setAudioOptions(const kp::audio::Options& output, const kp::audio::Options& input) {
    s_->outOptions = output;
    s_->inOptions = input;
}

// ---- the stream ----

void playCtrl::Open(const char* locator, tagCtrlThreadParam* param) {
    KP_ASSERT_MAIN_THREAD("playCtrl::Open");
    State& s = *s_;
    // Open does nothing until setMCanOpen allows it.
    if (!s.mCanOpen) return;
    int page = s.m_NowPage;
    if (s.hasSession) {
        // Only the playback page replaces a running session; Close ends the old one first,
        // including its recording.
        if (page != PAGE_PLAYBACK) return;  // a second live open changes nothing
        Close();
    }
    if (!locator) locator = "";
    // strnlen stops at kUrlSize. A locator of 128 or more bytes is refused, so _url always holds
    // the whole locator and its terminator.
    size_t len = strnlen(locator, kUrlSize);
    if (len >= static_cast<size_t>(kUrlSize)) {
        // Cut short it would name another recording.
        PLUGIN_LOG("locator too long, not opened\n");
        return;
    }
    // A null param returns before any state changes.
    if (!param) return;
    s.mPlaying = 0;
    std::memcpy(s._url, locator, len);
    s._url[len] = '\0';
    s.mCtrlParam = param;

    // A decoder left by an open whose session could not be made.
    if (s.m_hDecode) {
        releaseDecoder(s.m_hDecode);
        s.m_hDecode = nullptr;
    }
    // The picture size stays unknown until vlDecodeCall reports it, and frames before that are
    // neither drawn nor recorded.
    s.frameWidth = s.frameHeight = 0;
    s.m_resolutionChange = false;
    s.m_hDecode = newDecoder();
    // accessMode 2 selects the MJPEG decoder; any other mode selects H.264.
    VL_Register_Decoder(s.m_hDecode, param->accessMode == 2 ? DEC_TYPE_MJPEG : DEC_TYPE_H264, vl_decodeCall, this);
    {
        std::lock_guard<std::mutex> g(s.m_talkMutex);
        s.mbTalk = false;
        s.talkNet = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(s.deLock);
        ima_adpcm_init(&s.deState, 0, 0);
    }
    // Work queued for earlier sessions no longer matches openGen, and the recorder starts a new
    // file at the next picture.
    ++s.openGen;
    s.recorder->mFrameRate = Recorder::kNewFile;

    VL_DEVICE h;
    if (page != PAGE_PLAYBACK) {
        h = vl_open_device(s.m_AvNetType, s._url, param, 0, 65536 + page, kReserved, vl_msgCall, vl_frameCall, this,
                           s.m_bhttps ? 1 : 0);
    } else {
        h = vl_open_device(s.m_AvNetType, s._url, param, kPlaybackQueueConfig, 2, kReserved, vl_msgCall,
                           vl_frameCall, this, s.m_bhttps ? 1 : 0);
    }
    // If the session cannot be made, hasSession stays false and the decoder is kept for the next
    // Open or Close to release.
    if (!h) return;
    {
        std::lock_guard<std::mutex> g(s.netLock);
        s.mhNet = h;
        s.hasSession = true;
    }
    {
        std::lock_guard<std::mutex> g(s.m_talkMutex);
        s.talkNet = h;
    }
    // Playback sound starts at once unless muted, while live sound waits for StartAudio.
    if (page == PAGE_PLAYBACK) {
        if (!s._out_audio.IsInit() && !s._out_audio.InitAudio(&s._audio_fmt, MAXAUDIOBUF, s.outOptions))
            PLUGIN_LOG("[_out_audio InitAudio:&_audio_fmt : MAXAUDIOBUF]\n");
        if (!s.mbAudioPlayback) s._out_audio.AudioStart();
    }
}

void playCtrl::Close() {
    KP_ASSERT_MAIN_THREAD("playCtrl::Close");
    State& s = *s_;
    if (s.hasSession) {
        // CloseAudio needs mhNet, so it runs before the handle is cleared. On playback,
        // mbAudioPlayback keeps the user's mute across sessions.
        if (s.m_NowPage == PAGE_LIVE) {
            CloseAudio();
            s.mbAudioLive = true;
        }
        // No talk block starts on the closing session.
        {
            std::lock_guard<std::mutex> g(s.m_talkMutex);
            s.mbTalk = false;
            s.talkNet = nullptr;
        }
        VL_DEVICE h;
        {
            // Cleared under netLock, so postMediaMsg and MJ_videoStart find no session before
            // vl_close_device runs.
            std::lock_guard<std::mutex> g(s.netLock);
            h = s.mhNet;
            s.mhNet = nullptr;
            s.hasSession = false;
        }
        // Returns once the session's threads have ended: no callback runs after this.
        vl_close_device(h);
        s.mPlaying = 0;
    }
    // This also runs without a session, releasing a decoder left by an Open whose session failed.
    if (s.m_hDecode) {
        releaseDecoder(s.m_hDecode);
        s.m_hDecode = nullptr;
    }
    s.frameWidth = s.frameHeight = 0;
    s.mlayer->Clear();
    // The file is closed only after the session has ended, so no frame is written during the
    // close; CloseRecord posts 501 if a file was open.
    s.recorder->CloseRecord();
    std::lock_guard<std::mutex> g(s.m_talkMutex);
    s.mbTalk = false;
}

void playCtrl::CloseOnMain() {
    // endedGen is set by vlmsgCall when a session reports its end or close; 0 means none has.
    uint64_t gen = s_->endedGen;
    if (!gen) return;
    std::weak_ptr<playCtrl> weak = weak_from_this();
    runOnMain([weak, gen] {
        auto self = weak.lock();
        // Closes only if the session that reported its end is still the open one, so a stream
        // reopened meanwhile stays open.
        if (self && self->s_->hasSession && self->s_->openGen == gen) self->Close();
    });
}

void playCtrl::CloseStreamOnMain() {
    if (!s_->hasSession) return;
    // The generation is captured now, so a stream opened before the queued work runs is left
    // alone.
    uint64_t gen = s_->openGen;
    std::weak_ptr<playCtrl> weak = weak_from_this();
    runOnMain([weak, gen] {
        auto self = weak.lock();
        if (self && self->s_->hasSession && self->s_->openGen == gen) self->Close();
    });
}

void playCtrl::PlaybackDblClose() {
    Close();
    PostToSupervisor post;
    {
        std::lock_guard<std::mutex> g(s_->postLock);
        post = s_->post;
    }
    // The stop is reported here, after Close, with the poster read under postLock.
    if (post) post(MAIN_MSG_PLAY_STOPPED, 0, 0);
}

void playCtrl::Seek(double percent) {
    // Seek, Pause and Resume read the handle under netLock and do nothing without a session.
    if (VL_DEVICE h = mhNet()) vl_seek_record(h, percent);
}

void playCtrl::Pause() {
    if (VL_DEVICE h = mhNet()) vl_pause_media(h);
}

void playCtrl::Resume() {
    if (VL_DEVICE h = mhNet()) vl_resume_media(h);
}

void playCtrl::SetOsd(const tagOSDConfigMsg* osd) {
    if (!osd) return;
    std::lock_guard<std::mutex> g(s_->osdLock);
    // The copy is made under osdLock, and mOsd returns a copy taken under the same lock.
    std::memcpy(&s_->mOsd, osd, sizeof s_->mOsd);
}

tagOSDConfigMsg playCtrl::mOsd() const {
    std::lock_guard<std::mutex> g(s_->osdLock);
    return s_->mOsd;
}

// ---- full screen and the layer ----

void playCtrl::EnterFullScreen() {
    KP_ASSERT_MAIN_THREAD("playCtrl::EnterFullScreen");
    State& s = *s_;
    if (!s.mCanbeFull) return;
    // A call made while already in full screen leaves it, so the same action toggles full screen.
    if (s._full_view && s._full_view->IsFullScreen()) {
        s._full_view->LeaveFullScreen();
        return;
    }
    auto fv = VXFullScreenView::create(kp::Rect());
    fv->SetCallback(exitfullscreen, this);
    s.mlayer->setFullScreen(true);
    if (!fv->EnterFullScreen(s.mlayer)) {
        // The view's full-screen mark is undone when the window cannot be entered.
        s.mlayer->setFullScreen(false);
        return;
    }
    s._full_view = std::move(fv);
}

void playCtrl::ExitFullScreen() {
    KP_ASSERT_MAIN_THREAD("playCtrl::ExitFullScreen");
    State& s = *s_;
    // Without a super layer the view is left unplaced.
    if (s._super_layer) {
        s.mlayer->setFrame(s._super_layer->bounds());
        s._super_layer->addSublayer(s.mlayer);
    }
    // Called from inside the full-screen view: it goes once its own call has returned.
    if (auto fv = std::move(s._full_view)) runOnMain([fv] {});
}

bool playCtrl::IsFullScreen() const { return s_->_full_view && s_->_full_view->IsFullScreen(); }

void playCtrl::ReloadLayer() {
    KP_ASSERT_MAIN_THREAD("playCtrl::ReloadLayer");
    auto view = s_->mlayer;
    auto super = view->superlayer();
    // A view with no super layer is left alone; otherwise it is removed from its super layer and
    // added back.
    if (!super) return;
    view->removeFromSuperlayer();
    super->addSublayer(view);
}

// ---- state read by the controller ----

void playCtrl::MJ_videoStart(unsigned id) {
    // An id of 0 is ignored. The recorder's m_mediaID is set only while a session exists, and a
    // non-zero value makes its files MJPEG.
    if (id == 0) return;
    std::lock_guard<std::mutex> g(s_->netLock);
    if (!s_->mhNet) return;
    s_->recorder->m_mediaID = id;
    vl_post_media_msg(s_->mhNet, MJ_MSG_MEDIA_ID, id, 0);
}

// Returns the value before the increment; each session callback, and the buffering and paused
// states, set it back to 0.
int playCtrl::playingAdd() { return s_->mPlaying.fetch_add(1); }
int playCtrl::mPlaying() const { return s_->mPlaying; }
void playCtrl::setMPlaying(int n) { s_->mPlaying = n; }
bool playCtrl::hasSession() const { return s_->hasSession; }

VL_DEVICE playCtrl::mhNet() const {
    std::lock_guard<std::mutex> g(s_->netLock);
    return s_->mhNet;
}

int playCtrl::postMediaMsg(int msg, int64_t param1, int64_t param2) {
    std::lock_guard<std::mutex> g(s_->netLock);
    // 0 when there is no session.
    if (!s_->mhNet) return 0;
    return vl_post_media_msg(s_->mhNet, msg, param1, param2);
}

std::shared_ptr<PlayView> playCtrl::mlayer() const { return s_->mlayer; }
int playCtrl::pictureWidth() const { return s_->frameWidth; }
int playCtrl::pictureHeight() const { return s_->frameHeight; }
uint64_t playCtrl::decodedPictures() const { return s_->decoded; }
uint64_t playCtrl::generation() const { return s_->openGen; }
uint64_t playCtrl::sessionCallbacks() const { return s_->callbacks; }
int playCtrl::liveDecoders() { return gLiveDecoders; }
VXOutputAudio& playCtrl::outputAudio() { return s_->_out_audio; }

void playCtrl::setMeasureFrames(bool on) { s_->measure = on; }

std::vector<int64_t> playCtrl::takeFrameLatencies() {
    std::lock_guard<std::mutex> g(s_->measureLock);
    std::vector<int64_t> out;
    // Swapping hands over the list and leaves an empty one, so the kMaxLatencies cap counts from
    // zero again.
    out.swap(s_->latencies);
    return out;
}

void playCtrl::setDecodeLockForMeasurement(bool on) { gDecodeLock = on; }
VXInputAudio& playCtrl::inputAudio() { return s_->_in_audio; }

// ---- listen and talk ----

void playCtrl::StartAudio() {
    KP_ASSERT_MAIN_THREAD("playCtrl::StartAudio");
    State& s = *s_;
    VL_DEVICE h = mhNet();
    // Without a session StartAudio changes nothing, not even the speaker.
    if (!h) return;
    // A failed InitAudio is only logged; AudioStart then does nothing without a queue.
    if (!s._out_audio.IsInit() && !s._out_audio.InitAudio(&s._audio_fmt, MAXAUDIOBUF, s.outOptions))
        PLUGIN_LOG("[_out_audio InitAudio:&_audio_fmt : MAXAUDIOBUF]\n");
    s._out_audio.AudioStart();
    int page = s.m_NowPage;
    if (page == PAGE_PLAYBACK) s.mbAudioPlayback = false;
    else if (page == PAGE_LIVE) s.mbAudioLive = false;
    if (page == PAGE_LIVE) {
        // The code sent to the camera is 2 with no parameters or accessMode 0; otherwise it is
        // chosen by m_subAudioType, with 9 for unlisted types.
        int code = 2;
        if (s.mCtrlParam && s.mCtrlParam->accessMode != 0) {
            switch (s.m_subAudioType.load()) {
            case 0: code = 2; break;
            case 2: code = 10; break;
            case 4: code = 11; break;
            case 8: code = 12; break;
            default: code = 9; break;
            }
        }
        vl_start_media(h, code);
    }
    s.recorder->mFrameRate = Recorder::kNewFile;
}

void playCtrl::CloseAudio() {
    KP_ASSERT_MAIN_THREAD("playCtrl::CloseAudio");
    State& s = *s_;
    VL_DEVICE h = mhNet();
    if (!h) return;
    int page = s.m_NowPage;
    // Playback only mutes locally, while live also tells the camera to stop. In both cases the
    // speaker's queued sound is discarded.
    if (page == PAGE_PLAYBACK) {
        s.mbAudioPlayback = true;
    } else if (page == PAGE_LIVE) {
        s.mbAudioLive = true;
        vl_stop_media(h, 2);
    }
    s._out_audio.AudioStop();
}

// mbAudioLive is true while live sound is off, so IsAudio is its inverse.
bool playCtrl::IsAudio() const { return !s_->mbAudioLive; }

bool playCtrl::IsTalk() const {
    std::lock_guard<std::mutex> g(s_->m_talkMutex);
    return s_->mbTalk;
}

void playCtrl::StartTalk() {
    if (VL_DEVICE h = mhNet()) vl_start_media(h, 3);
}

void playCtrl::CloseTalk() {
    VL_DEVICE h = mhNet();
    if (!h) return;
    // The user's stop ends the uplink at once; the camera's confirmation only reports it.
    CloseTalkRet();
    vl_stop_media(h, 3);
}

void playCtrl::StartTalkRet() {
    std::lock_guard<std::mutex> g(s_->m_talkMutex);
    // Set on the main thread by vlmsgCall's queued work when the camera accepts talk (status 0).
    s_->mbTalk = true;
}

void playCtrl::StartTalkRetMJ() {
    std::lock_guard<std::mutex> g(s_->m_talkMutex);
    s_->mbTalk = true;
}

void playCtrl::CloseTalkRet() {
    std::lock_guard<std::mutex> g(s_->m_talkMutex);
    s_->mbTalk = false;
}

void playCtrl::InitTalkBuf(int kind) {
    State& s = *s_;
    // kind 1 uses 640-byte blocks for IMA ADPCM; any other kind uses G.726 PCM blocks.
    int block = kind == 1 ? kTalkBlockMJ : kTalkBlockH264;
    std::lock_guard<std::mutex> g(s.inLock);
    // One microphone per player: a later login keeps the running capture.
    if (s._in_audio.IsInit() && s.inKind == block) return;
    // Cleared before the attempt, so a failed init leaves no block size recorded and the next call
    // retries.
    s.inKind = -1;
    bool ok = s._in_audio.InitAudio(&s._audio_fmt, block, kind == 1 ? input_audio_callbackMJ : input_audio_callback,
                                    this, s.inOptions);
    if (ok) s.inKind = block;
}

void playCtrl::MJ_audioInit() {
    std::lock_guard<std::mutex> g(s_->deLock);
    ima_adpcm_init(&s_->deState, 0, 0);
}

void playCtrl::MJ_talkInit() {
    std::lock_guard<std::mutex> g(s_->m_talkMutex);
    ima_adpcm_init(&s_->enState, 0, 0);
}

void playCtrl::setM_subAudioType(int8_t code) { s_->m_subAudioType = code; }
int8_t playCtrl::m_subAudioType() const { return s_->m_subAudioType; }

void playCtrl::InputAudioCallback(const void* block, int length, int /*index*/, const kp::audio::TimeStamp*) {
    State& s = *s_;
    {
        // Runs on the microphone queue's thread. m_talkMutex keeps Close from clearing talkNet
        // during the encode and send.
        std::lock_guard<std::mutex> g(s.m_talkMutex);
        if (s.talkNet && s.mbTalk) {
            if (length == kTalkBlockH264 && block) {
                g726_Encode(block, s.m_pout);
                vl_send_talk_data(s.talkNet, 0, 0, 0, G726_BLOCK_CODE_BYTES,
                                  reinterpret_cast<const unsigned char*>(s.m_pout));
            } else {
                PLUGIN_LOG("talk block of %d bytes not sent\n", length);
            }
        }
    }
    // Logged for every block, whether sent or not.
    PLUGIN_LOG("size -- talk 000 %d\n", length);
}

void playCtrl::InputAudioCallbackMJ(const void* block, int length, int index, const kp::audio::TimeStamp*) {
    State& s = *s_;
    std::lock_guard<std::mutex> g(s.m_talkMutex);
    if (!s.talkNet || !s.mbTalk) return;
    if (length != kTalkBlockMJ || !block) {
        PLUGIN_LOG("talk block of %d bytes not sent\n", length);
        return;
    }
    // enState carries over from block to block until MJ_talkInit resets it, and n is the encoded
    // length that is sent.
    int n = ima_adpcm_encode(&s.enState, static_cast<const char*>(block), kTalkBlockMJ, s.m_pout);
    vl_send_talk_data(s.talkNet, kp::audio::tickCount(), static_cast<uint32_t>(index), 0, n,
                      reinterpret_cast<const unsigned char*>(s.m_pout));
}

// ---- the local recorder ----

bool playCtrl::CheckCanRecord(const char* folder) { return s_->recorder->CheckCanRecord(folder, s_->hasSession); }
bool playCtrl::CloseRecord() { return s_->recorder->CloseRecord(); }
bool playCtrl::mbRecord() const { return s_->recorder->mbRecord; }
void playCtrl::setM_isAlarmRecording(bool on) { s_->recorder->m_isAlarmRecording = on; }
bool playCtrl::m_isAlarmRecording() const { return s_->recorder->m_isAlarmRecording; }
void playCtrl::setM_alarmRecordType(uint32_t type) { s_->recorder->m_alarmRecordType = type; }
uint32_t playCtrl::m_alarmRecordType() const { return s_->recorder->m_alarmRecordType; }

bool playCtrl::markAlarmRecording(uint32_t type) {
    Recorder& r = *s_->recorder;
    // The alarm mark is claimed only when not recording and not already set; compare_exchange
    // gives exactly one of two concurrent callers true.
    if (r.mbRecord) return false;
    bool expected = false;
    if (!r.m_isAlarmRecording.compare_exchange_strong(expected, true)) return false;
    r.m_alarmRecordType = type;
    return true;
}

void playCtrl::DelOldstRecordFile() { s_->recorder->DelOldstRecordFile(); }
Recorder& playCtrl::recorder() { return *s_->recorder; }

// ---- the session's threads ----

void playCtrl::vlDecodeCall(DECODE_FRAME* picture) {
    if (!picture) return;
    State& s = *s_;
    // Stores the decoder's picture size and sets m_resolutionChange, which recordVideoFrame takes
    // to start a new file. The layer reload runs on the main thread only while this player lives.
    s.frameWidth = picture->width;
    s.frameHeight = picture->height;
    s.m_resolutionChange = true;
    s.mlayer->setCenterScreen(picture->width, picture->height);
    std::weak_ptr<playCtrl> weak = weak_from_this();
    runOnMain([weak] {
        if (auto self = weak.lock()) self->ReloadLayer();
    });
}

void playCtrl::vlframeCall(int type, FRAME_HEAD* frame, int length) {
    State& s = *s_;
    ++s.callbacks;
    // Any frame shows the stream is alive: mPlaying, counted up by playingAdd, goes back to 0.
    s.mPlaying = 0;
    if (!frame || !frame->frame || length <= 0) return;
    if (type == FRAME_TYPE_VIDEO || type == FRAME_TYPE_MJPEG) {
        if (!s.m_hDecode) return;
        int64_t arrived = s.measure ? steadyNs() : 0;
        unsigned char* picture;
        if (gDecodeLock) {
            std::lock_guard<std::mutex> g(gMutex2());
            picture = VL_GetYUV420Data(s.m_hDecode, reinterpret_cast<const char*>(frame->frame), length);
        } else {
            picture = VL_GetYUV420Data(s.m_hDecode, reinterpret_cast<const char*>(frame->frame), length);
        }
        if (!picture) return;
        int w = s.frameWidth, h = s.frameHeight;
        // Frames that arrive before vlDecodeCall has reported a size are neither recorded nor
        // drawn.
        if (w <= 0 || h <= 0) return;
        ++s.decoded;
        Recorder& r = *s.recorder;
        if (r.mbRecord) {
            // recordVideoFrame returns true only when armed, that is when it has taken the
            // size-change flag. While disarmed, the flag stays set for the next arming.
            if (r.recordVideoFrame(w, h, s.m_resolutionChange, type, frame->frameRate, frame->bitRate, frame->frame,
                                   static_cast<uint32_t>(length), frame->keyFrame, frame->stamp))
                s.m_resolutionChange = false;
        }
        s.mlayer->DrawImage(picture, w, h, kGLYCbCr422, kGLUnsigned88Rev);
        // arrived is 0 when measuring is off, so no latency is stored then.
        if (arrived) {
            int64_t took = steadyNs() - arrived;
            std::lock_guard<std::mutex> g(s.measureLock);
            if (s.latencies.size() < kMaxLatencies) s.latencies.push_back(took);
        }
        return;
    }
    if (type != FRAME_TYPE_AUDIO) return;
    const std::atomic<bool>* selected = s.m_pBselect;
    // Sound is played only for the selected player.
    if (!selected || !selected->load()) return;
    if (!s.mCtrlParam || s.m_audioBuf.size() < static_cast<size_t>(MAXAUDIOBUF)) return;
    const unsigned char* data = frame->frame;
    int page = s.m_NowPage;
    Recorder& r = *s.recorder;
    char* buf = s.m_audioBuf.data();

    // Raw PCM: written as it came (whole samples); too long a frame is dropped.
    auto raw = [&](bool record) {
        // Example: a 1001-byte frame writes 1000 bytes, and a 9500-byte frame is dropped whole.
        if (length > kRawSoundLimit) return;
        int n = length & ~1;
        s._out_audio.WriteData(data, n);
        // needFirstKeyFrame true makes this sound wait for the open file's first key frame.
        if (record && r.mbRecord) r.recordAudio(reinterpret_cast<const char*>(data), n, true);
    };

    switch (s.mCtrlParam->accessMode) {
    case 2: {  // legacy camera: IMA ADPCM, 160 bytes -> 640
        PLUGIN_LOG("-- audio in\n");
        if (length > MAXAUDIOBUF) return;
        constexpr int perPass = MAXAUDIOBUF / (4 * kImaBlock);  // whole blocks that fit the buffer
        // Example: 1000 bytes hold 6 whole 160-byte blocks (960 bytes), and the last 40 bytes are
        // not decoded.
        int blocks = length / kImaBlock;
        for (int i = 0; i < blocks; i += perPass) {
            int n = std::min(perPass, blocks - i);
            int out = 0;
            {
                // deLock keeps MJ_audioInit from resetting the decoder state in the middle of a
                // decode.
                std::lock_guard<std::mutex> g(s.deLock);
                out = ima_adpcm_decode(&s.deState, reinterpret_cast<const char*>(data) + i * kImaBlock,
                                       n * kImaBlock, buf);
            }
            s._out_audio.WriteData(buf, out);
            // With needFirstKeyFrame false, this sound is recorded even before the file's first
            // key frame.
            if (r.mbRecord) r.recordAudio(buf, out, false);
        }
        PLUGIN_LOG("audio out\n");
        return;
    }
    case 1:
        // On accessMode 1, playback sound is raw PCM that is not recorded. Live sound is raw when
        // m_subAudioType is 4, G.726 when it is 0, and otherwise dropped.
        if (page == PAGE_PLAYBACK) {
            raw(false);
            return;
        }
        if (s.m_subAudioType == 4) {
            raw(true);
            return;
        }
        if (s.m_subAudioType != 0 || length > MAXAUDIOBUF) return;
        {
            constexpr int perPass = MAXAUDIOBUF / G726_BLOCK_PCM_BYTES;  // 10 blocks of 120 bytes
            // Example: 250 bytes hold 2 whole 120-byte blocks, which are decoded to 2 × 960 bytes;
            // the last 10 bytes are dropped.
            int blocks = length / kG726Block;
            for (int i = 0; i < blocks; i += perPass) {
                int n = std::min(perPass, blocks - i);
                for (int k = 0; k < n; ++k) g726_Decode(data + (i + k) * kG726Block, buf + k * G726_BLOCK_PCM_BYTES);
                s._out_audio.WriteData(buf, n * G726_BLOCK_PCM_BYTES);
                if (r.mbRecord) r.recordAudio(buf, n * G726_BLOCK_PCM_BYTES, true);
            }
        }
        return;
    case 0:
        // On accessMode 0, sound is raw PCM. Playback sound is played only while not muted and is
        // not recorded, while live sound is played and recorded.
        if (page == PAGE_PLAYBACK) {
            if (!s.mbAudioPlayback) raw(false);
            return;
        }
        raw(true);
        return;
    default:
        return;
    }
}

void playCtrl::vlmsgCall(int id, void* data, int arg) {
    State& s = *s_;
    ++s.callbacks;
    // status is the first int32 of data, or 0 when there is no data.
    int status = data ? *static_cast<const int32_t*>(data) : 0;
    // The generation is read here on the session's thread, binding queued main-thread work to the
    // session that sent the message.
    uint64_t gen = s.openGen;
    std::weak_ptr<playCtrl> weak = weak_from_this();
    auto post = [&](uint32_t msg, int64_t p1, int64_t p2) {
        PostToSupervisor poster;
        {
            std::lock_guard<std::mutex> g(s.postLock);
            poster = s.post;
        }
        if (poster) poster(msg, p1, p2);
    };
    // Main-thread work for this stream only: nothing once it is closed or replaced.
    auto onMain = [&](void (*fn)(playCtrl&)) {
        runOnMain([weak, gen, fn] {
            auto self = weak.lock();
            if (self && self->s_->hasSession && self->s_->openGen == gen) fn(*self);
        });
    };
    switch (id) {
    case NET_MSG_MEDIA_CONNECT:
        post(MAIN_MSG_MEDIA_FAILED, 0, arg);
        break;
    case NET_MSG_PLAY_STATE:
        switch (status) {
        case PLAY_STATE_END:
        case PLAY_STATE_ERROR:
            PLUGIN_LOG("DY Close\n");
            // endedGen lets CloseOnMain close exactly this session later.
            s.endedGen = gen;
            post(MAIN_MSG_PLAY_STOPPED, 0, arg);
            onMain([](playCtrl& p) { p.s_->mlayer->Clear(); });
            break;
        case PLAY_STATE_BUFFERING:
        case PLAY_STATE_PAUSED:
            s.mPlaying = 0;
            break;
        case PLAY_STATE_OPENED:
        case PLAY_STATE_OPENED + 1:
        case PLAY_STATE_OPENED + 2:
        case PLAY_STATE_BAD_INFO:
            // The three opened states and the bad-info state pass their offset from
            // PLAY_STATE_OPENED as the first parameter.
            post(MAIN_MSG_PLAY_OPENED, status - PLAY_STATE_OPENED, arg);
            break;
        case PLAY_STATE_PROGRESS:
            post(MAIN_MSG_PLAY_PROGRESS, 0, arg);
            break;
        case PLAY_STATE_CLOSED:
            s.endedGen = gen;
            post(MAIN_MSG_MEDIA_CLOSED, 0, arg);
            onMain([](playCtrl& p) { p.s_->mlayer->Clear(); });
            break;
        default:
            break;
        }
        break;
    case NET_MSG_TALK_OPEN:
        post(MAIN_MSG_TALK_OPENED, status, arg);
        // Talk is marked on or off only when the camera reports status 0, and only if the same
        // session is still open when the main thread runs.
        if (status == 0) onMain([](playCtrl& p) { p.StartTalkRet(); });
        break;
    case NET_MSG_TALK_CLOSE:
        post(MAIN_MSG_TALK_CLOSED, status, arg);
        if (status == 0) onMain([](playCtrl& p) { p.CloseTalkRet(); });
        break;
    default:
        break;
    }
}

}  // namespace plugin
}  // namespace kestrova
