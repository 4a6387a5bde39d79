// Renders a layer tree into an RGBA picture, on demand, so a test or a person can see what the
// page would show.
#pragma once

#include <kp/geometry.h>
#include <kp/layer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kp {

// RGBA8, not premultiplied, rows from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    struct Pixel {
        uint8_t r = 0, g = 0, b = 0, a = 0;
    };
    // x from the left, y from the top.
    Pixel at(int x, int y) const;
    // The pixel under a point in the picture's own coordinates (origin lower left, y upward).
    Pixel atPoint(Point p) const;
};

// Main thread. Draws root and its visible sublayers: background, content (text; the picture of
// an OpenGL layer, redrawn when it needs display), sublayers, then the border on top, with
// rounded corners and opacity. The picture covers the root's bounds, scale one pixel per point.
Image composite(const std::shared_ptr<Layer>& root);
// The same for a rectangle of the root's coordinates at the given size in pixels.
Image composite(const std::shared_ptr<Layer>& root, int width, int height);

class Window;
// A window's content: its background colour, then its content view's layer tree.
Image compositeWindow(const Window& w);

bool writePng(const Image& image, const std::string& path);

// The font used for text layers: $KESTROVA_FONT if set, else a Debian font that covers Chinese
// and Latin (WenQuanYi Micro Hei). Empty when none can be opened.
std::string fontPath();

}  // namespace kp
