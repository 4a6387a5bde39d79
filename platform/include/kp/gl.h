// OpenGL offscreen: real GL (Mesa, llvmpipe) behind a context with its own lock.
//
// A context renders into its own RGBA drawable. GL calls are made only between lock() and
// unlock(): the lock is recursive and the context is bound to the locking thread for that span
// (makeCurrent() before or after lock() both work), so a render thread and an upload thread can
// share one context safely, one at a time. One thread may hold several contexts' locks and give
// them back in any order; the last locked of those still held is then the bound one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kp {
namespace gl {

struct PixelFormat {
    int colorBits = 32;
    int depthBits = 0;
};

// The 4:2:2 upload format and type the plug-in's renderer uses (bytes Y0 Cb Y1 Cr).
constexpr unsigned kFormatYCbCr422 = 0x85B9;
constexpr unsigned kTypeUnsignedShort88 = 0x85BA;
constexpr unsigned kTypeUnsignedShort88Rev = 0x85BB;

class Context {
public:
    // A compatibility-profile context of at least GL 3.0 with a drawable of width x height;
    // null when Mesa cannot give one (the reason is in lastError()).
    static std::unique_ptr<Context> create(int width = 16, int height = 16);
    static std::string lastError();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void lock();
    void unlock();
    // Binds the context to the calling thread; without the lock the binding is made at lock().
    void makeCurrent();
    // The context locked and bound on this thread, or null.
    static Context* current();

    // Lock held: resizes the drawable (its content is then undefined) and binds it.
    bool setDrawableSize(int width, int height);
    int width() const { return w_; }
    int height() const { return h_; }
    // Lock held: finishes drawing and copies the drawable, rows from the bottom, RGBA8.
    void readPixels(std::vector<uint8_t>* out);
    std::string versionString();

    struct Shared;  // GL objects of this context used by the 4:2:2 upload

private:
    Context() = default;
    void bind();
    void unbind();

    void* osmesa_ = nullptr;
    std::recursive_mutex mutex_;
    int depth_ = 0;  // lock depth of the owning thread; guarded by mutex_
    std::vector<uint8_t> buffer_;  // the drawable, guarded by mutex_
    int w_ = 0, h_ = 0;
    std::unique_ptr<Shared> shared_;
    friend bool texImage2D(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
};

// RAII lock.
class ContextLock {
public:
    explicit ContextLock(Context* c) : c_(c) {
        if (c_) c_->lock();
    }
    ~ContextLock() {
        if (c_) c_->unlock();
    }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

private:
    Context* c_;
};

// glTexImage2D that also takes the packed 4:2:2 layout (kFormatYCbCr422 with either 8_8 type):
// the bytes are uploaded unchanged and the context draws that texture through a converting
// shader (BT.601 video range, bilinear) until a texture of another format is specified, which
// returns the context to fixed-function drawing. Other formats pass straight to GL.
// Lock held. Returns false for bad arguments (nothing is uploaded).
bool texImage2D(unsigned target, int level, int internalFormat, int width, int height, int border,
                unsigned format, unsigned type, const void* pixels);

}  // namespace gl
}  // namespace kp
