// Implements offscreen OpenGL contexts on OSMesa, each drawing into its own RGBA byte buffer, and
// a texture upload that also accepts packed 4:2:2 pictures. A per-thread stack of the contexts
// locked on that thread decides which one is bound: lock() pushes and binds at the outermost
// level, and unlock() removes the context's own entry and rebinds the innermost context still
// held. texImage2D needs a context locked and bound. It passes ordinary formats to GL, but uploads
// 4:2:2 bytes as half-width RGBA texels and switches to a converting shader program, built on
// first use and kept in the context's Shared state. Creation and shader-build failures are
// recorded in one mutex-guarded global string.
#define GL_GLEXT_PROTOTYPES 1
#include <kp/gl.h>

#include <GL/osmesa.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace kp {
namespace gl {
namespace {

// The context bound on this thread; set by bind() and cleared by unbind(). It can differ from the
// top of tl_stack only between those calls.
thread_local Context* tl_current = nullptr;
std::mutex g_errorLock;
std::string g_lastError;  // guarded by g_errorLock

void setError(const std::string& e) {
    std::lock_guard<std::mutex> g(g_errorLock);
    g_lastError = e;
}

// Reads texture coordinate 0 and the compatibility-profile matrices, which is why create() asks
// OSMesa for a compatibility profile.
const char* kVertexShader = R"(#version 130
out vec2 vTex;
void main() {
    vTex = gl_MultiTexCoord0.st;
    gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
}
)";

// The texture holds the bytes unchanged: texel i of a row is (Y0, Cb, Y1, Cr) of pixels 2i, 2i+1.
const char* kFragmentShader = R"(#version 130
uniform sampler2D uTex;
uniform ivec2 uSize;
in vec2 vTex;
out vec4 fragColor;
vec3 pixel(ivec2 p) {
    p = clamp(p, ivec2(0), uSize - 1);
    vec4 t = texelFetch(uTex, ivec2(p.x / 2, p.y), 0);
    float y = ((p.x & 1) == 0) ? t.r : t.b;
    y = 1.164383 * (y * 255.0 - 16.0) / 255.0;
    float cb = (t.g * 255.0 - 128.0) / 255.0;
    float cr = (t.a * 255.0 - 128.0) / 255.0;
    return clamp(vec3(y + 1.596027 * cr, y - 0.391762 * cb - 0.812968 * cr, y + 2.017232 * cb), 0.0, 1.0);
}
void main() {
    vec2 f = fract(vTex) * vec2(uSize) - 0.5;
    ivec2 i = ivec2(floor(f));
    vec2 w = f - floor(f);
    vec3 a = mix(pixel(i), pixel(i + ivec2(1, 0)), w.x);
    vec3 b = mix(pixel(i + ivec2(0, 1)), pixel(i + ivec2(1, 1)), w.x);
    fragColor = vec4(mix(a, b, w.y), 1.0);
}
)";

// Returns the shader name, or 0 with the info log in *err. The log is cut at 1023 characters and
// stays terminated because the buffer starts zeroed.
GLuint compile(GLenum kind, const char* src, std::string* err) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {0};
        glGetShaderInfoLog(s, sizeof log - 1, nullptr, log);
        *err = log;
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

// failed stops any further build attempt after one failure. ycbcrTextures keys are texture names
// and its values are sizes in pixels, not texels.
struct Context::Shared {
    GLuint program = 0;
    GLint sizeLoc = -1;
    GLint texLoc = -1;
    bool failed = false;
    std::map<GLuint, std::pair<int, int>> ycbcrTextures;  // texture name -> picture size
};

std::unique_ptr<Context> Context::create(int width, int height) {
    if (width <= 0 || height <= 0) {
        setError("bad drawable size");
        return nullptr;
    }
    // Requests no depth or stencil bits and a compatibility profile of at least 3.0; the list ends
    // with 0.
    const int attrs[] = {OSMESA_FORMAT, OSMESA_RGBA, OSMESA_DEPTH_BITS, 0, OSMESA_STENCIL_BITS, 0,
                         OSMESA_PROFILE, OSMESA_COMPAT_PROFILE, OSMESA_CONTEXT_MAJOR_VERSION, 3,
                         OSMESA_CONTEXT_MINOR_VERSION, 0, 0};
    OSMesaContext m = OSMesaCreateContextAttribs(attrs, nullptr);
    if (!m) {
        setError("OSMesaCreateContextAttribs gave no compatibility-profile GL 3.0 context");
        return nullptr;
    }
    std::unique_ptr<Context> c(new Context);
    c->osmesa_ = m;
    c->w_ = width;
    c->h_ = height;
    // Four bytes per pixel, computed in size_t so large sizes do not overflow int; 16 x 16 gives
    // 1024 bytes.
    c->buffer_.assign(static_cast<size_t>(width) * height * 4, 0);
    c->shared_.reset(new Shared);
    // glGetString needs a current context, and lock() binds this buffer. sscanf takes the leading
    // major number, so "3.3 ..." gives 3.
    c->lock();
    const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int major = 0;
    if (v) std::sscanf(v, "%d", &major);
    c->unlock();
    // Returning here drops c, whose destructor destroys the OSMesa context.
    if (major < 3) {
        setError(std::string("GL version too old: ") + (v ? v : "none"));
        return nullptr;
    }
    return c;
}

std::string Context::lastError() {
    std::lock_guard<std::mutex> g(g_errorLock);
    return g_lastError;
}

namespace {
thread_local std::vector<Context*> tl_stack;  // contexts locked on this thread, innermost last
}

Context::~Context() {
    if (!osmesa_) return;
    {
        // The context is bound only so its program can be deleted, and the binding that was
        // current before is put back afterwards.
        std::lock_guard<std::recursive_mutex> g(mutex_);
        Context* previous = tl_current;
        bind();
        if (shared_ && shared_->program) glDeleteProgram(shared_->program);
        glFinish();
        unbind();
        // Destroyed while locked here (a mistake): its entry goes, so nothing binds it again.
        tl_stack.erase(std::remove(tl_stack.begin(), tl_stack.end(), this), tl_stack.end());
        // The context that was bound on this thread (another one locked here) gets its binding back.
        if (previous && previous != this) previous->bind();
    }
    OSMesaDestroyContext(static_cast<OSMesaContext>(osmesa_));
}

void Context::bind() {
    // OSMesa renders straight into buffer_. Any reallocation of buffer_ therefore needs a new
    // bind, which is why setDrawableSize ends with bind().
    OSMesaMakeCurrent(static_cast<OSMesaContext>(osmesa_), buffer_.data(), GL_UNSIGNED_BYTE, w_, h_);
    tl_current = this;
}

void Context::unbind() {
    glFlush();
    OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
    tl_current = nullptr;
}

void Context::lock() {
    mutex_.lock();
    // Only the outermost lock pushes and binds; nested locks just deepen the count. With lock,
    // lock, unlock, unlock there is one push and one removal.
    if (depth_++ == 0) {
        tl_stack.push_back(this);
        bind();
    }
}

void Context::unlock() {
    if (--depth_ == 0) {
        // Its own entry, wherever it is: contexts need not be unlocked in the reverse order of
        // their locking.
        auto it = std::find(tl_stack.rbegin(), tl_stack.rend(), this);
        // next(it).base() turns the reverse iterator into a forward one at the same element.
        if (it != tl_stack.rend()) tl_stack.erase(std::next(it).base());
        // If a later-locked context is bound here, only the entry is removed and the binding is
        // left alone.
        if (tl_current == this) {
            unbind();
            // The innermost context still locked on this thread gets its binding back.
            if (!tl_stack.empty()) tl_stack.back()->bind();
        }
    }
    mutex_.unlock();
}

void Context::makeCurrent() {
    if (tl_current == this) return;
    // This binds only when this context is the innermost one locked on this thread; otherwise the
    // call does nothing.
    if (!tl_stack.empty() && tl_stack.back() == this) bind();
}

Context* Context::current() { return tl_current; }

bool Context::setDrawableSize(int width, int height) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    if (width != w_ || height != h_) {
        // Drawing into the old buffer is finished before assign frees it.
        glFinish();
        w_ = width;
        h_ = height;
        buffer_.assign(static_cast<size_t>(width) * height * 4, 0);
    }
    bind();
    return true;
}

void Context::readPixels(std::vector<uint8_t>* out) {
    // After glFinish, buffer_ holds every drawn pixel; OSMesa stores rows bottom first.
    glFinish();
    *out = buffer_;
}

std::string Context::versionString() {
    ContextLock g(this);
    const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return v ? v : "";
}

bool texImage2D(unsigned target, int level, int internalFormat, int width, int height, int border,
                unsigned format, unsigned type, const void* pixels) {
    Context* c = Context::current();
    // The width limit is twice the height limit because two pixels share a texel.
    if (!c || width <= 0 || height <= 0 || width > 32768 || height > 16384 || border != 0) return false;
    Context::Shared& sh = *c->shared_;
    GLint bound = 0;
    // The texture bound now is the one being specified; its name keys ycbcrTextures.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    bool ycbcr = format == kFormatYCbCr422 && (type == kTypeUnsignedShort88 || type == kTypeUnsignedShort88Rev);
    if (!ycbcr) {
        // Any other format forgets the texture's 4:2:2 size and returns to fixed-function drawing.
        sh.ycbcrTextures.erase(static_cast<GLuint>(bound));
        glUseProgram(0);
        glTexImage2D(target, level, internalFormat, width, height, border, format, type, pixels);
        return glGetError() == GL_NO_ERROR;
    }
    if (target != GL_TEXTURE_2D || level != 0) return false;
    // The program is built at most once per context: a success is kept, and a failure sets failed.
    if (!sh.program && !sh.failed) {
        std::string err;
        GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader, &err);
        GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, kFragmentShader, &err) : 0;
        if (vs && fs) {
            GLuint p = glCreateProgram();
            glAttachShader(p, vs);
            glAttachShader(p, fs);
            glLinkProgram(p);
            GLint ok = 0;
            glGetProgramiv(p, GL_LINK_STATUS, &ok);
            if (ok) {
                sh.program = p;
                sh.sizeLoc = glGetUniformLocation(p, "uSize");
                sh.texLoc = glGetUniformLocation(p, "uTex");
            } else {
                glDeleteProgram(p);
                err = "link failed";
            }
        }
        // The program keeps the linked code, so the shader objects can go.
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        if (!sh.program) {
            sh.failed = true;
            setError("4:2:2 shader: " + err);
        }
    }
    if (!sh.program) return false;
    // Two pixels per texel. An odd width leaves half a texel per row, which GL cannot unpack:
    // such rows are copied into padded ones.
    int texels = (width + 1) / 2;
    std::vector<uint8_t> padded;
    const void* src = pixels;
    // Width 5 needs 3 texels, so each 10-byte row goes into a 12-byte row whose last two bytes
    // stay zero. With null pixels, only storage is allocated and nothing is copied.
    if ((width & 1) && pixels) {
        padded.assign(static_cast<size_t>(texels) * 4 * height, 0);
        const uint8_t* in = static_cast<const uint8_t*>(pixels);
        for (int y = 0; y < height; ++y)
            std::memcpy(&padded[static_cast<size_t>(y) * texels * 4], in + static_cast<size_t>(y) * width * 2,
                        static_cast<size_t>(width) * 2);
        src = padded.data();
    }
    GLint align = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    // Every texel row is a multiple of 4 bytes, so alignment 4 needs no extra row padding; the
    // caller's alignment is restored right after.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texels, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, src);
    glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    if (glGetError() != GL_NO_ERROR) return false;
    sh.ycbcrTextures[static_cast<GLuint>(bound)] = {width, height};
    glUseProgram(sh.program);
    // uSize is in pixels. The shader halves x to find the texel and clamps samples to the picture,
    // so the padding texel is never read.
    glUniform2i(sh.sizeLoc, width, height);
    glUniform1i(sh.texLoc, 0);
    return true;
}

}  // namespace gl
}  // namespace kp
