// A retained layer tree: what the plug-in hands the browser and draws into.
//
// Threads. Tree edits (adding, inserting, removing sublayers) are main-thread work; debug builds
// stop when they happen elsewhere. Properties (geometry, colours, text, needs-display) may be set
// from any thread: one lock guards every layer's state, and it is never held while a subclass hook
// runs. Hit testing and compositing run on the main thread.
//
// Coordinates. A layer's bounds are its own coordinate system; its position is where its anchor
// point (by default the centre) sits in the superlayer's coordinates; its frame is the rectangle it
// covers there. Origin lower left, y upward, in points.
#pragma once

#include <kp/geometry.h>
#include <kp/image.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kp {

namespace gl {
class Context;
struct PixelFormat;
}  // namespace gl

// Autoresizing mask bits (the numbers the plug-in stores).
enum : unsigned {
    kLayerNotSizable = 0,
    kLayerMinXMargin = 1,
    kLayerWidthSizable = 2,
    kLayerMaxXMargin = 4,
    kLayerMinYMargin = 8,
    kLayerHeightSizable = 16,
    kLayerMaxYMargin = 32,
};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    Layer();
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    static std::shared_ptr<Layer> make() { return std::make_shared<Layer>(); }

    // Geometry, any thread. setFrame is the hook subclasses override; autoresizing and the
    // subclass's own callers go through it. A subclass override calls Layer::setFrame.
    virtual void setFrame(const Rect& r);
    Rect frame() const;
    void setBounds(const Rect& r);
    Rect bounds() const;
    void setPosition(Point p);
    Point position() const;
    void setAnchorPoint(Point p);
    Point anchorPoint() const;

    // Appearance, any thread.
    void setHidden(bool h);
    bool isHidden() const;
    void setBackgroundColor(const Color& c);
    Color backgroundColor() const;
    void setBorderWidth(double w);
    double borderWidth() const;
    void setBorderColor(const Color& c);
    Color borderColor() const;
    void setCornerRadius(double r);
    double cornerRadius() const;
    void setOpacity(double o);
    double opacity() const;
    // Animation speed: kept for the callers that set it; the compositor draws final states only.
    void setSpeed(double s);
    double speed() const;
    void setName(const std::string& n);
    std::string name() const;
    // A picture drawn over the background, scaled to the bounds.
    void setContents(const std::shared_ptr<ImageData>& img);
    std::shared_ptr<ImageData> contents() const;

    // Autoresizing, any thread: when the superlayer's bounds change size, this layer's frame is
    // recomputed from the mask and set through setFrame (so a subclass hook sees it).
    void setAutoresizingMask(unsigned mask);
    unsigned autoresizingMask() const;
    void setNeedsDisplayOnBoundsChange(bool on);
    bool needsDisplayOnBoundsChange() const;

    // Needs-display, any thread. The compositor redraws a layer's content when it is set, then
    // clears it.
    void setNeedsDisplay();
    bool needsDisplay() const;

    // The tree, main thread only. Adding a layer that has a superlayer moves it. Raising a layer
    // above its siblings is remove-and-add.
    void addSublayer(const std::shared_ptr<Layer>& l);
    // index past the end appends.
    void insertSublayer(const std::shared_ptr<Layer>& l, size_t index);
    void removeFromSuperlayer();
    std::vector<std::shared_ptr<Layer>> sublayers() const;  // any thread; back to front
    std::shared_ptr<Layer> superlayer() const;  // any thread

    // Hit testing, main thread. p is in the superlayer's coordinates. Returns the frontmost,
    // deepest visible layer whose bounds contain the point (edges included), or null.
    std::shared_ptr<Layer> hitTest(Point p);
    // p in this layer's coordinates.
    virtual bool containsPoint(Point p) const;
    // From this layer's coordinates to the superlayer's, and back.
    Point convertToSuperlayer(Point p) const;
    Point convertFromSuperlayer(Point p) const;

    // Everything the compositor needs, read in one step.
    struct State {
        Rect bounds;
        Point position;
        Point anchor{0.5, 0.5};
        bool hidden = false;
        Color background;
        double borderWidth = 0;
        Color borderColor{0, 0, 0, 1};
        double cornerRadius = 0;
        double opacity = 1;
        double speed = 1;
        unsigned autoresizing = 0;
        bool needsDisplayOnBoundsChange = false;
        bool needsDisplay = true;
        std::string name;
        std::shared_ptr<ImageData> contents;
    };
    State state() const;
    // Returns whether needs-display was set, and clears it.
    bool takeNeedsDisplay();

private:
    void resizeWithOldSuperlayerSize(Size old);
    void changeBounds(const Rect& r, const Point* position);

    State s_;  // guarded by the tree lock
    Layer* super_ = nullptr;  // guarded by the tree lock; cleared when the superlayer goes
    std::vector<std::shared_ptr<Layer>> subs_;  // guarded by the tree lock
};

// One line of text drawn in the layer's bounds from its upper left corner, clipped to them.
class TextLayer : public Layer {
public:
    static std::shared_ptr<TextLayer> make() { return std::make_shared<TextLayer>(); }

    void setString(const std::string& utf8);  // any thread
    std::string string() const;
    void setFontSize(double px);
    double fontSize() const;  // 36 until set
    void setForegroundColor(const Color& c);
    Color foregroundColor() const;  // opaque white until set

private:
    std::string text_;
    double fontSize_ = 36;
    Color fg_{1, 1, 1, 1};
};

namespace gl {
struct TimeStamp {
    double seconds = 0;
};
}  // namespace gl

// A layer whose content is drawn with OpenGL. The compositor asks for the layer's context when it
// first needs one (copyCGLContextForPixelFormat), keeps it for the layer's life, and draws through
// drawInCGLContext with the context's drawable sized to the layer's bounds; the context lock is
// held around the draw. The hooks run on the compositing thread (the main thread).
//
// Release: the layer gives its context back through releaseCGLContext when it is destroyed. A
// base destructor cannot reach an override, so a subclass that overrides releaseCGLContext calls
// releaseGLContext() in its own destructor.
class GLLayer : public Layer {
public:
    GLLayer();
    ~GLLayer() override;

    static std::shared_ptr<GLLayer> make() { return std::make_shared<GLLayer>(); }

    // Hooks. The defaults: a new offscreen compatibility-profile context (null when GL is not
    // available); a clear to transparent black; destroying the context.
    virtual gl::Context* copyCGLContextForPixelFormat(gl::PixelFormat* pf);
    virtual void drawInCGLContext(gl::Context* ctx, gl::PixelFormat* pf, double layerTime,
                                  const gl::TimeStamp* displayTime);
    virtual void releaseCGLContext(gl::Context* ctx);

    // The context, created through the hook on first need; null when it cannot be made.
    gl::Context* context();
    // Gives the context back through releaseCGLContext (once) and forgets it.
    void releaseGLContext();

    // Used by the compositor: renders into the context if needed and returns the last picture,
    // rows from the bottom, RGBA8, width x height.
    bool render(int width, int height, bool force, const uint8_t** pixels);

private:
    gl::Context* ctx_ = nullptr;  // main thread
    bool triedContext_ = false;
    std::vector<uint8_t> picture_;
    int picW_ = 0, picH_ = 0;
};

}  // namespace kp
