/*
 * Plays and captures 16-bit little-endian interleaved PCM through ALSA. openPcm opens the device
 * named by KESTROVA_ALSA_DEVICE, or "default", in the requested direction. It refuses early when
 * no sound card exists and reports the cause through err. The sink and source wrap the handle and
 * move whole frames, recovering from xruns before giving up. ALSA's own error printing is silenced
 * once per process.
 */
#include "backend.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace kp {
namespace audio {
namespace {

// ALSA prints its own complaints to standard error; a machine without a card is not an error here.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
}

const char* deviceName() {
    const char* d = std::getenv("KESTROVA_ALSA_DEVICE");
    return d && *d ? d : "default";
}

snd_pcm_t* openPcm(const StreamFormat& f, snd_pcm_stream_t dir, int* err) {
    silenceAlsa();
    *err = kErrNoDevice;
    if (!hasSoundCard()) return nullptr;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, deviceName(), dir, 0) < 0) return nullptr;
    // Allows soft resampling (1) and asks for 100 ms of latency; channels and rate come from the
    // stream format.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, f.channelsPerFrame,
                           static_cast<unsigned>(f.sampleRate), 1, 100000) < 0) {
        snd_pcm_close(pcm);
        *err = kErrFormatNotSupported;
        return nullptr;
    }
    *err = kOk;
    return pcm;
}

class AlsaSink : public Sink {
public:
    AlsaSink(snd_pcm_t* p, unsigned bpf) : pcm_(p), bpf_(bpf) {}
    ~AlsaSink() override {
        // Drain lets queued frames finish playing, so destruction can block for up to the buffered
        // time.
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    bool write(const void* bytes, size_t n) override {
        const char* p = static_cast<const char*>(bytes);
        // Bytes past the last whole frame are ignored, e.g. 1001 bytes with 2-byte frames send 500
        // frames.
        snd_pcm_uframes_t left = n / bpf_;
        while (left) {
            snd_pcm_sframes_t w = snd_pcm_writei(pcm_, p, left);
            if (w < 0) {
                // The silent recover re-prepares after an underrun or suspend and the loop retries
                // the same frames; only an unrecoverable error fails the write.
                if (snd_pcm_recover(pcm_, static_cast<int>(w), 1) < 0) return false;
                continue;
            }
            left -= static_cast<snd_pcm_uframes_t>(w);
            // A short write advances by the frames actually taken times the frame size.
            p += static_cast<size_t>(w) * bpf_;
        }
        return true;
    }
    void drop() override {
        snd_pcm_drop(pcm_);
        // After a drop the stream cannot take writes until it is prepared again.
        snd_pcm_prepare(pcm_);
    }

private:
    snd_pcm_t* pcm_;
    unsigned bpf_;
};

class AlsaSource : public Source {
public:
    AlsaSource(snd_pcm_t* p, unsigned bpf) : pcm_(p), bpf_(bpf) {}
    ~AlsaSource() override { snd_pcm_close(pcm_); }
    bool read(void* bytes, size_t n) override {
        char* p = static_cast<char*>(bytes);
        snd_pcm_uframes_t left = n / bpf_;
        while (left) {
            snd_pcm_sframes_t r = snd_pcm_readi(pcm_, p, left);
            if (r < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) return false;
                continue;
            }
            left -= static_cast<snd_pcm_uframes_t>(r);
            p += static_cast<size_t>(r) * bpf_;
        }
        return true;
    }
    void idle() override {
        // Capture went on while nobody listened: start from fresh samples.
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
    }

private:
    snd_pcm_t* pcm_;
    unsigned bpf_;
};

}  // namespace

bool hasSoundCard() {
    silenceAlsa();
    int card = -1;
    // Starting from -1, snd_card_next yields the first card's index, or leaves -1 when there is
    // none.
    return snd_card_next(&card) == 0 && card >= 0;
}

std::unique_ptr<Sink> makeAlsaSink(const StreamFormat& f, int* err) {
    snd_pcm_t* p = openPcm(f, SND_PCM_STREAM_PLAYBACK, err);
    return p ? std::make_unique<AlsaSink>(p, f.bytesPerFrame) : nullptr;
}

std::unique_ptr<Source> makeAlsaSource(const StreamFormat& f, int* err) {
    snd_pcm_t* p = openPcm(f, SND_PCM_STREAM_CAPTURE, err);
    return p ? std::make_unique<AlsaSource>(p, f.bytesPerFrame) : nullptr;
}

}  // namespace audio
}  // namespace kp
