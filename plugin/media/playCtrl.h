// The channel player of one plug-in instance: one media session at a time on the camera (live view
// or the playback of one recording on its SD card), the decoder, the video view, the speaker and the
// microphone, the local recorder and full screen.
//
// Threads (each function says which may call it):
// - "main": the browser's main thread. Open and Close run only there, so they never overlap.
// - "supervision": the controller's supervision thread (it may also be called from main).
// - "any": any thread, including the session's and the control session's threads. These never
//   wait for the main thread nor for a session's threads.
// The session's threads run the frame path and the stream events (vlframeCall, vlmsgCall); what
// they hand to the main thread is dropped when the player has gone or the stream it belonged to was
// closed meanwhile.
//
// Locks (internal.h): the record lock, then the talk lock, then gMutex2 (each picture decode), then
// the view's locks, then the audio output's buffer lock. Close takes none of them while it stops the
// session. The supervisor poster is called from the session's threads, sometimes with the record
// lock held: it must not take a lock that is held while calling into the player.
#pragma once

#include "internal.h"

#include <kestrova/vldecoder.h>
#include <kestrova/vlnet.h>
#include <kestrova/vlrecords.h>
#include <kp/audio.h>
#include <kp/layer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {
namespace plugin {

class PlayView;
class VXFullScreenView;
class VXOutputAudio;
class VXInputAudio;
class Recorder;

// Bytes of one sound output buffer and of the player's scratch buffer for decoded sound.
constexpr int MAXAUDIOBUF = 9600;

class playCtrl : public std::enable_shared_from_this<playCtrl> {
public:
    // `init`: page PAGE_LIVE, no session, no decoder, the view, both audio wrappers (no queue yet),
    // the scratch buffer, the recorder. Main.
    static std::shared_ptr<playCtrl> create();
    playCtrl();  // for make_shared; use create()
    // `dealloc`: leaves full screen first, then Close, then releases the microphone and the output
    // queues. Main.
    ~playCtrl();
    playCtrl(const playCtrl&) = delete;
    playCtrl& operator=(const playCtrl&) = delete;

    // ---- wiring by the controller ----

    // The controller's "selected" flag: sound frames are played only while it is true; null plays
    // nothing. Main, once at creation; the flag must outlive the player.
    void setSelectPoint(const std::atomic<bool>* selected);
    // Where the player and its recorder post the supervision thread's messages (200, 203, 204, 205,
    // 206, 401, 402, 500-503, 7). Any. A null poster drops them.
    void SetMainThread(PostToSupervisor post);
    // Attaches the view to the plug-in's root layer (null ignored); in full screen the view stays
    // in the full-screen window and goes back to this layer when leaving. Main.
    void SetSuperLayer(std::shared_ptr<kp::Layer> layer);
    // Session kind for vl_open_device: 1 legacy MJPEG, 3 H.264 over UDT, 4 H.264 over TCP.
    // Supervision (at every login); read anywhere.
    void setMAvNetType(int type);
    int mAvNetType() const;
    // 1 sets the HTTPS flag of the next sessions, 0 clears it, anything else leaves it. Main.
    void SetHttpsFlg(int64_t flag);
    bool m_bhttps() const;
    // Open does nothing while this is false. Main (set); any (read).
    void setMCanOpen(bool on);
    bool mCanOpen() const;
    // The page: what the next Open opens and what the view draws. Neither opens nor closes a
    // session. Main (set); any (read).
    void setMNowPage(int page);
    int mNowPage() const;
    // Sound and microphone queues' backends (tests choose WAV files). Main, before the first sound.
    void setAudioOptions(const kp::audio::Options& output, const kp::audio::Options& input);

    // ---- the stream (main) ----

    // Opens live view (empty or null locator) on any page but PAGE_PLAYBACK, or the recording named
    // by the locator on PAGE_PLAYBACK. Nothing while mCanOpen is false. With a session open: a live
    // page ignores it, playback closes the current recording first. A locator of 128 characters or
    // more is refused (nothing opened). Talk is off after it. Main.
    void Open(const char* locator, tagCtrlThreadParam* param);
    // Closes the session (its threads have ended when this returns), the decoder, the picture, the
    // recording and talk. Idempotent. Main.
    void Close();
    // Messages 203 and 204 of the supervision thread: hands a Close to the main thread for the
    // stream that reported its end or its close. A stream opened since, or one already closed, is
    // left alone. Any.
    void CloseOnMain();
    // A stalled playback: hands a Close to the main thread for the stream open now; one opened in
    // between is left alone. Any.
    void CloseStreamOnMain();
    // Close, then post 203 (0, 0). Main.
    void PlaybackDblClose();
    // With a session: position in percent of the recording; pause; resume. Main.
    void Seek(double percent);
    void Pause();
    void Resume();
    // Copies the camera's 76-byte OSD record (null ignored). Main; mOsd any.
    void SetOsd(const tagOSDConfigMsg* osd);
    tagOSDConfigMsg mOsd() const;

    // ---- full screen and the layer (main) ----

    // On a page that allows it: enters full screen, or leaves it when already there.
    void EnterFullScreen();
    // The full-screen view has left: the view goes back into the root layer. Main.
    void ExitFullScreen();
    bool IsFullScreen() const;
    // Puts the view above its siblings in its superlayer. Main (the frame path hands it over).
    void ReloadLayer();

    // ---- state read by the controller ----

    // A legacy camera's media id (control session's NET_MSG_LIVE): with a session and a non-zero
    // id, keeps it and posts media message 15 (id, 0). Any.
    void MJ_videoStart(unsigned id);
    // Liveness counter: returns it, then adds one. Supervision.
    int playingAdd();
    int mPlaying() const;    // any
    void setMPlaying(int n);  // any
    // Whether a media session exists. Any.
    bool hasSession() const;
    // The session handle. Main only (it is closed there); other threads use postMediaMsg.
    VL_DEVICE mhNet() const;
    // Posts a message to the media session (1002: reconnect) when one exists; returns the
    // session's result, or 0 without a session. Any; never races with Close.
    int postMediaMsg(int msg, int64_t param1, int64_t param2);
    // The video view. Any.
    std::shared_ptr<PlayView> mlayer() const;
    // The current picture size (0 x 0 without a decoded picture). Any.
    int pictureWidth() const;
    int pictureHeight() const;
    // Counts bumped by the frame path, for tests and measurements. Any.
    uint64_t decodedPictures() const;
    uint64_t generation() const;  // one more at every Open that tried a session
    uint64_t sessionCallbacks() const;  // frame and event callbacks received so far
    // Decoders held by all players of the process.
    static int liveDecoders();
    // Measurement: while on, the time from each video frame's arrival to the end of its upload is
    // kept (the first 65,536 since the last take). Any thread.
    void setMeasureFrames(bool on);
    std::vector<int64_t> takeFrameLatencies();  // nanoseconds, oldest first
    // The process-wide decode lock, on unless a benchmark switches it off to measure its cost.
    static void setDecodeLockForMeasurement(bool on);
    // The speaker (tests and measurements). Any.
    VXOutputAudio& outputAudio();
    VXInputAudio& inputAudio();

    // ---- listen and talk ----

    // Listening on ("OpenAudio"): with a session, arms the output; live view asks the camera for
    // sound by access mode and sub-stream audio code; playback unmutes. Main.
    void StartAudio();
    // Listening off ("CloseAudio"; Close on PAGE_LIVE). Main.
    void CloseAudio();
    // Live sound is on. Any.
    bool IsAudio() const;
    // Talk is on. Any.
    bool IsTalk() const;
    // With a session: asks an H.264 camera to open the talk channel (the flag is set when the camera
    // agrees) or to close it (the flag is cleared at once: nothing more is sent). Main.
    void StartTalk();
    void CloseTalk();
    // Talk flag on. Main (an H.264 camera agreed; the player queues it itself, tied to its stream).
    void StartTalkRet();
    // Talk flag on: a legacy camera's control session reported the talk channel open. Any.
    void StartTalkRetMJ();
    // Talk flag off. Any.
    void CloseTalkRet();
    // Starts the microphone: 640-byte blocks and IMA ADPCM for kind 1, else 960-byte blocks and
    // G.726. One capture queue per player: a later call with the same block size keeps it, another
    // size replaces it. A queue that cannot be made is logged; talk then sends nothing.
    // Supervision (at every login) or main.
    void InitTalkBuf(int kind);
    // Resets the IMA ADPCM decoder (listen) and encoder (talk) states of a legacy camera. Any.
    void MJ_audioInit();
    void MJ_talkInit();
    // The camera's sub-stream audio code (tagAllProductInfo subAudioinfo). Any (control worker).
    void setM_subAudioType(int8_t code);
    int8_t m_subAudioType() const;

    // ---- the local recorder ----

    // Arms recording into folder (false without a session; reports 502/503). Main.
    bool CheckCanRecord(const char* folder);
    // Disarms and closes the open file (501 when one was open). Main.
    bool CloseRecord();
    bool mbRecord() const;  // any
    // The next recording is an alarm's, of that kind (0 motion, 1 sound, 2 i/o, 3 temperature,
    // 4 humidity, else plain alarm). Any.
    void setM_isAlarmRecording(bool on);
    bool m_isAlarmRecording() const;
    void setM_alarmRecordType(uint32_t type);
    uint32_t m_alarmRecordType() const;
    // An alarm began: when neither an alarm recording nor any recording is armed, marks the next
    // recording as that alarm's and returns true. Any (control worker).
    bool markAlarmRecording(uint32_t type);
    // Deletes the oldest recordings while the disk is low (message 7). Supervision.
    void DelOldstRecordFile();
    // The recorder itself (tests, seams). Any.
    Recorder& recorder();

    // ---- session callbacks (the session's threads; public for the C trampolines) ----

    void vlframeCall(int type, FRAME_HEAD* frame, int length);
    void vlmsgCall(int id, void* data, int arg);
    void vlDecodeCall(DECODE_FRAME* picture);
    // Capture blocks (the microphone queue's thread).
    void InputAudioCallback(const void* block, int length, int index, const kp::audio::TimeStamp* time);
    void InputAudioCallbackMJ(const void* block, int length, int index, const kp::audio::TimeStamp* time);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace plugin
}  // namespace kestrova
