#include "tap.h"

#include <kp/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace kestrova {
namespace bridge {

namespace {

// Larger packets are neither copied nor sent to a sink; the decoder still gets them.
constexpr size_t kMaxPacket = 4u << 20;

// Both maps are guarded by lock; byDecoder holds weak links, so a sink dropped from sinks does not
// live on through a decoder entry.
struct Registry {
    std::mutex lock;
    std::map<const void*, std::shared_ptr<TapSink>> sinks;      // by layer context
    std::map<const void*, std::weak_ptr<TapSink>> byDecoder;   // by decoder, once a picture named it
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: session threads may still decode at exit
    return *r;
}

std::shared_ptr<TapSink> sinkFor(const void* context) {
    if (!context) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.sinks.find(context);
    return it == r.sinks.end() ? nullptr : it->second;
}

// Lets avcodec_send_packet skip the copy and the decoder lookup while no context is registered.
bool anySink() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return !r.sinks.empty();
}

// The packet the calling thread last sent to an H.264 decoder, until its picture is uploaded, and
// that decoder.
thread_local std::vector<uint8_t> t_packet;
thread_local const void* t_decoder = nullptr;

// The sink a decoder's pictures went to before: its packets then go at once, before decoding.
std::shared_ptr<TapSink> sinkOfDecoder(const void* decoder) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byDecoder.find(decoder);
    if (it == r.byDecoder.end()) return nullptr;
    auto sink = it->second.lock();
    // An expired link is pruned on lookup, so that decoder goes back to having its packet kept
    // until an upload names a sink.
    if (!sink) r.byDecoder.erase(it);
    return sink;
}

void nameDecoder(const void* decoder, const std::shared_ptr<TapSink>& sink) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.byDecoder[decoder] = sink;
}

void forgetDecoder(const void* decoder) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.byDecoder.erase(decoder);
}

// The corners drawn so far in the current quad, per thread (the main thread draws).
struct Corners {
    const void* context = nullptr;
    int n = 0;
    float s[4], t[4];
};
thread_local Corners t_corners;

std::atomic<bool> g_reached{false};

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void tapRegister(const void* context, std::shared_ptr<TapSink> sink) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.sinks[context] = std::move(sink);
}

void tapUnregister(const void* context) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.sinks.find(context);
    if (it == r.sinks.end()) return;
    // Every decoder link to this sink goes with it, so a later packet of that decoder is kept for
    // the next upload again instead of going to a sink without a context.
    for (auto d = r.byDecoder.begin(); d != r.byDecoder.end();)
        d = d->second.lock() == it->second ? r.byDecoder.erase(d) : std::next(d);
    r.sinks.erase(it);
}

bool tapInstalled() { return g_reached.load(); }

}  // namespace bridge
}  // namespace kestrova

using kestrova::bridge::t_corners;
using kestrova::bridge::t_decoder;
using kestrova::bridge::t_packet;

extern "C" int avcodec_send_packet(AVCodecContext* ctx, const AVPacket* pkt) {
    using Fn = int (*)(AVCodecContext*, const AVPacket*);
    static Fn real = kestrova::bridge::next<Fn>("avcodec_send_packet");
    // Set on any call, so tapInstalled reports that the plug-in's calls reach this definition.
    kestrova::bridge::g_reached = true;
    // A packet kept from an earlier call is dropped: only the latest packet before an upload is
    // paired with it.
    t_packet.clear();
    t_decoder = nullptr;
    if (ctx && ctx->codec_id == AV_CODEC_ID_H264 && pkt && pkt->data && pkt->size > 0 &&
        static_cast<size_t>(pkt->size) <= kestrova::bridge::kMaxPacket && kestrova::bridge::anySink()) {
        if (auto sink = kestrova::bridge::sinkOfDecoder(ctx)) {
            // A known decoder: the page gets the packet before the plug-in decodes it.
            sink->picture(pkt->data, static_cast<size_t>(pkt->size), ctx->width, ctx->height);
        } else {
            t_packet.assign(pkt->data, pkt->data + pkt->size);
            t_decoder = ctx;
        }
    }
    // ENOSYS when there is no next definition; otherwise the real result is returned unchanged.
    return real ? real(ctx, pkt) : AVERROR(ENOSYS);
}

extern "C" void avcodec_free_context(AVCodecContext** ctx) {
    using Fn = void (*)(AVCodecContext**);
    static Fn real = kestrova::bridge::next<Fn>("avcodec_free_context");
    // Forgotten before the real free, while the pointer still names this decoder, so a new context
    // later given the same address does not inherit the old sink.
    if (ctx && *ctx) kestrova::bridge::forgetDecoder(*ctx);
    if (real) real(ctx);
}

namespace kp {
namespace gl {

bool texImage2D(unsigned target, int level, int internalFormat, int width, int height, int border, unsigned format,
                unsigned type, const void* pixels) {
    using Fn = bool (*)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
    static Fn real = kestrova::bridge::next<Fn>("_ZN2kp2gl10texImage2DEjiiiiijjPKv");
    // Only a kFormatYCbCr422 upload pairs with the kept packet; other uploads leave it for the
    // next one, and a pairing upload clears it whether or not its context has a sink.
    if (!t_packet.empty() && format == kFormatYCbCr422) {
        if (auto sink = kestrova::bridge::sinkFor(Context::current())) {
            sink->picture(t_packet.data(), t_packet.size(), width, height);
            // Once named, the decoder's later packets go to this sink from avcodec_send_packet
            // itself.
            if (t_decoder) kestrova::bridge::nameDecoder(t_decoder, sink);
        }
        t_packet.clear();
        t_decoder = nullptr;
    }
    // False when the next definition is missing.
    return real && real(target, level, internalFormat, width, height, border, format, type, pixels);
}

}  // namespace gl
}  // namespace kp

extern "C" void glTexCoord2f(float s, float t) {
    using Fn = void (*)(float, float);
    static Fn real = kestrova::bridge::next<Fn>("glTexCoord2f");
    const void* context = kp::gl::Context::current();
    kestrova::bridge::Corners& c = t_corners;
    // A change of context on this thread restarts the quad, so corners of two layers are never
    // mixed.
    if (c.context != context) c = kestrova::bridge::Corners{context, 0, {}, {}};
    c.s[c.n] = s;
    c.t[c.n] = t;
    // Every fourth corner closes a quad, whose smallest and largest s and t form the window.
    // Corners (0.25,0.1), (0.75,0.1), (0.75,0.6), (0.25,0.6) give left 0.25, right 0.75, top 0.1,
    // bottom 0.6.
    if (++c.n == 4) {
        c.n = 0;
        if (auto sink = kestrova::bridge::sinkFor(context)) {
            float l = c.s[0], r = c.s[0], top = c.t[0], bottom = c.t[0];
            for (int i = 1; i < 4; ++i) {
                l = std::min(l, c.s[i]);
                r = std::max(r, c.s[i]);
                top = std::min(top, c.t[i]);
                bottom = std::max(bottom, c.t[i]);
            }
            sink->zoom(l, r, top, bottom);
        }
    }
    if (real) real(s, t);
}
