// The picture layer inside the video view: one OpenGL texture holding the latest decoded picture,
// drawn as one quad that fills the layer through a zoom window, and two recording dots in the
// lower-right corner (green: the local recorder writes; red: the camera records).
//
// Threads.
// - create(), the zoom operations (Enlarge, Move, Recovery) and the compositor's hooks run on the
//   main thread.
// - DrawImage runs on the media session's thread (any thread): it uploads under the context lock
//   and asks for a redraw, never waiting for the main thread.
// - setFrame, setMyRecord, setDevRecord and the readers marked "any thread" may be called anywhere.
// - The context is made by the compositor on the main thread the first time the layer is displayed
//   and published to the upload thread through an atomic pointer; until then pictures are dropped.
//
// Locks: the context lock is taken inside PlayView::mutex, never the other way round (internal.h).
#pragma once

#include <kp/gl.h>
#include <kp/layer.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kestrova {
namespace plugin {

class Display : public kp::GLLayer {
public:
    // `init`: the whole picture in the zoom window, the red dot then the green dot as sublayers,
    // both transparent. Main thread. Use this (the layer must be owned by a shared_ptr).
    static std::shared_ptr<Display> create();
    Display();  // for make_shared; use create()
    // `dealloc`: gives the context back (the texture is deleted with the context locked).
    ~Display() override;

    // Takes the frame, then centres the green dot at (width - 30, 10) and the red one at
    // (width - 15, 10). Any thread.
    void setFrame(const kp::Rect& r) override;

    // Recording dots: fill alpha 0.7 when on, 0 when off; a redraw is requested. Any thread.
    void setMyRecord(bool on);   // green, the local recorder
    void setDevRecord(bool on);  // red, the camera's own recorder
    bool myRecord() const;       // any thread
    bool devRecord() const;      // any thread
    std::shared_ptr<kp::Layer> mMyRec() const { return mMyRec_; }
    std::shared_ptr<kp::Layer> mDevRec() const { return mDevRec_; }

    // Compositor hooks (main thread). The first copyCGLContextForPixelFormat makes the one context
    // of this layer and runs InitDisplay; drawInCGLContext draws the picture, or opaque black while
    // no picture has been uploaded; releaseCGLContext does nothing until the layer is destroyed.
    kp::gl::Context* copyCGLContextForPixelFormat(kp::gl::PixelFormat* pf) override;
    void drawInCGLContext(kp::gl::Context* ctx, kp::gl::PixelFormat* pf, double layerTime,
                          const kp::gl::TimeStamp* displayTime) override;
    void releaseCGLContext(kp::gl::Context* ctx) override;

    // GL state, context locked. InitDisplay counts this renderer in gDisplayCount and makes its
    // texture (false when none can be made: the layer then stays black and drops pictures).
    // ReleaseDisplay deletes this renderer's texture and takes it out of the count.
    bool InitDisplay();
    void ReleaseDisplay();
    // Draws the quad through the zoom window; context locked.
    void DrawTexture();

    // Uploads one picture (session thread; any thread). The player passes packed 4:2:2 bytes
    // Y0 Cb Y1 Cr, width x height x 2 bytes, format 0x85B9 and type 0x85BB; other GL formats are
    // passed to GL as they are. The bytes are copied into the texture before this returns.
    // Returns true when the picture was taken or dropped because the layer has not been displayed
    // yet (no context); false for a null picture, a non-positive or oversized size, or an upload
    // that GL refused (nothing is shown from it).
    bool DrawImage(const void* bytes, int width, int height, unsigned format, unsigned type);

    // Digital zoom (main thread). p, from and to are in this layer's coordinates (points, origin
    // lower left). Ignored while the layer has no size. Each change asks for a redraw.
    void Enlarge(float scale, kp::Point p);  // zoom by `scale` about p; magnification 1 to 8
    void Move(kp::Point from, kp::Point to);  // pan: the picture follows the pointer
    void Recovery();                          // back to the whole picture

    // The zoom window: texture x at the left (l) and right (r) edges, texture y at the bottom (t)
    // and top (b) edges; texture y 0 is the picture's first (top) row. Any thread.
    struct ZoomWindow {
        float l = 0, r = 1, t = 1, b = 0;
    };
    ZoomWindow zoomWindow() const;
    // Main thread; for tests and callers that restore a saved window.
    void setZoomWindow(const ZoomWindow& w);

    // Any thread.
    bool hasPicture() const { return hasPicture_.load(); }
    kp::gl::Context* _context() const { return _context_.load(); }
    // Size of the last picture uploaded (0 x 0 before the first).
    kp::Size pictureSize() const;

private:
    void placeDots(double width);
    void requestRedraw();

    std::atomic<kp::gl::Context*> _context_{nullptr};  // written once on the main thread
    unsigned _texture = 0;                             // guarded by the context lock
    std::atomic<bool> hasPicture_{false};
    std::atomic<int> picW_{0}, picH_{0};
    std::atomic<bool> mGLRelese{false};

    mutable std::mutex windowLock_;  // the zoom window (tiny critical sections)
    float _l = 0, _r = 1, _t = 1, _b = 0;
    const float _min_l = 0, _min_r = 1, _min_t = 1, _min_b = 0;

    std::shared_ptr<kp::Layer> mMyRec_;   // green
    std::shared_ptr<kp::Layer> mDevRec_;  // red
    std::atomic<bool> myOn_{false}, devOn_{false};
};

}  // namespace plugin
}  // namespace kestrova
