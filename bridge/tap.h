// The plug-in's compressed H.264 pictures as it decodes them, and the zoom it draws them with, for
// a page that decodes video itself (WebCodecs).
//
// The plug-in gives a browser only decoded pictures in its layers. The bridge program therefore
// stands in front of four library functions the plug-in calls (exported from the program, so the
// dynamic linker binds the plug-in's calls to them; each passes the call on unchanged):
//   avcodec_send_packet  the compressed picture about to be decoded, kept for the calling thread
//                        (or, from a decoder already known, sent at once, before it is decoded);
//   kp::gl::texImage2D   the decoded picture's upload into a layer's context, on that same thread:
//                        the context names the instance, which then gets the kept packet, and the
//                        decoder is known from then on;
//   avcodec_free_context a decoder that goes is forgotten;
//   glTexCoord2f         the corners of the picture the layer draws: its digital zoom.
// Only contexts registered here are watched; everything else passes straight through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {
namespace bridge {

class TapSink {
public:
    virtual ~TapSink() = default;
    // The session's thread: one H.264 access unit (Annex B) of a picture of width x height (0 x 0
    // when the decoder has not told it yet).
    virtual void picture(const uint8_t* data, size_t size, int width, int height) = 0;
    // The main thread: the layer drew the texture's window [left, right] x [top, bottom]
    // (texture coordinates, 0 to 1, top = the picture's first row).
    virtual void zoom(float left, float right, float top, float bottom) = 0;
};

// Any thread. `context` is a kp::gl::Context of a layer of the instance.
void tapRegister(const void* context, std::shared_ptr<TapSink> sink);
void tapUnregister(const void* context);
// Whether the program's stand-ins are the ones the plug-in reaches (false in a program that does
// not export them).
bool tapInstalled();

}  // namespace bridge
}  // namespace kestrova
