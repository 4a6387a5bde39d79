/*
 * Renders a layer tree to an 8-bit RGBA image and can save it as PNG. drawLayer walks the tree
 * depth first onto a premultiplied float canvas whose rows run bottom-up. For each layer it paints
 * the background, contents, text or GL picture, then the sublayers, then the border on top.
 * toImage then flips the rows and unpremultiplies. One FreeType face, loaded on first use and
 * shared under a mutex, draws all text, and the composite entry points assert they run on the main
 * thread.
 */
#include <kp/compositor.h>
#include <kp/main_thread.h>
#include <kp/ui.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace kp {

// Pixels are stored top row first, four bytes each; coordinates outside the image give a
// default-constructed Pixel.
Image::Pixel Image::at(int x, int y) const {
    Pixel p;
    if (x < 0 || y < 0 || x >= width || y >= height) return p;
    const uint8_t* s = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    p.r = s[0];
    p.g = s[1];
    p.b = s[2];
    p.a = s[3];
    return p;
}

Image::Pixel Image::atPoint(Point p) const {
    // Converts a y-up point to a top-down row: in a 100-pixel-high image, y = 0.5 reads row 99.
    return at(static_cast<int>(std::floor(p.x)), height - 1 - static_cast<int>(std::floor(p.y)));
}

std::string fontPath() {
    // A readable KESTROVA_FONT wins, then the first readable listed file; an empty result makes
    // drawText draw nothing.
    if (const char* e = std::getenv("KESTROVA_FONT"))
        if (*e && access(e, R_OK) == 0) return e;
    const char* candidates[] = {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"};
    for (const char* c : candidates)
        if (access(c, R_OK) == 0) return c;
    return "";
}

namespace {

// Premultiplied float canvas, rows from the bottom (y upward, like the layers).
struct Canvas {
    int w, h;
    std::vector<float> px;
    Canvas(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_ * 4, 0.f) {}

    // Blends source-over in premultiplied form, with coverage scaling the alpha. Opaque red at
    // coverage 0.5 over a transparent pixel leaves (0.5, 0, 0, 0.5).
    void blend(int x, int y, const Color& c, double coverage) {
        if (x < 0 || y < 0 || x >= w || y >= h || coverage <= 0) return;
        float a = static_cast<float>(std::clamp(c.a * coverage, 0.0, 1.0));
        float* d = &px[(static_cast<size_t>(y) * w + x) * 4];
        d[0] = static_cast<float>(c.r) * a + d[0] * (1 - a);
        d[1] = static_cast<float>(c.g) * a + d[1] * (1 - a);
        d[2] = static_cast<float>(c.b) * a + d[2] * (1 - a);
        d[3] = a + d[3] * (1 - a);
    }
};

// Coverage of the pixel centred at (px, py) by a rounded rectangle: one-pixel smooth edge from
// the signed distance.
double roundedCoverage(const Rect& r, double radius, double px, double py) {
    double hw = r.width() / 2, hh = r.height() / 2;
    if (hw <= 0 || hh <= 0) return 0;
    // A large radius on a 10x4 rectangle is cut to 2, giving a pill shape.
    radius = std::clamp(radius, 0.0, std::min(hw, hh));
    double cx = r.minX() + hw, cy = r.minY() + hh;
    double qx = std::fabs(px - cx) - (hw - radius), qy = std::fabs(py - cy) - (hh - radius);
    double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    // d is negative inside and positive outside. For a 10x10 rectangle at the origin with radius
    // 0, the pixel centre (9.5, 5) gives d = -0.5 and coverage 1, and (10.5, 5) gives d = 0.5 and
    // coverage 0.
    double d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
    return std::clamp(0.5 - d, 0.0, 1.0);
}

// Visits only the bounding-box pixels that lie on the canvas, with opacity folded into alpha
// first.
void fillRounded(Canvas& cv, const Rect& r, double radius, const Color& c, double opacity) {
    if (c.a <= 0 || opacity <= 0) return;
    Color k = c;
    k.a *= opacity;
    int x0 = std::max(0, static_cast<int>(std::floor(r.minX()))), x1 = std::min(cv.w, static_cast<int>(std::ceil(r.maxX())));
    int y0 = std::max(0, static_cast<int>(std::floor(r.minY()))), y1 = std::min(cv.h, static_cast<int>(std::ceil(r.maxY())));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) cv.blend(x, y, k, roundedCoverage(r, radius, x + 0.5, y + 0.5));
}

// A pixel's ring coverage is its outer coverage minus that of the shape inset by width on every
// side, whose radius shrinks by the same amount. For a 10x10 rectangle with width 2, the inset is
// 6x6 at offset 2. When the inset is empty the whole shape is filled.
void strokeRounded(Canvas& cv, const Rect& r, double radius, double width, const Color& c, double opacity) {
    if (width <= 0 || c.a <= 0 || opacity <= 0) return;
    Color k = c;
    k.a *= opacity;
    Rect in(r.minX() + width, r.minY() + width, r.width() - 2 * width, r.height() - 2 * width);
    double inRadius = std::max(0.0, radius - width);
    int x0 = std::max(0, static_cast<int>(std::floor(r.minX()))), x1 = std::min(cv.w, static_cast<int>(std::ceil(r.maxX())));
    int y0 = std::max(0, static_cast<int>(std::floor(r.minY()))), y1 = std::min(cv.h, static_cast<int>(std::ceil(r.maxY())));
    bool hasInner = in.size.width > 0 && in.size.height > 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double outer = roundedCoverage(r, radius, x + 0.5, y + 0.5);
            double inner = hasInner ? roundedCoverage(in, inRadius, x + 0.5, y + 0.5) : 0;
            cv.blend(x, y, k, outer - inner);
        }
}

struct Font {
    std::mutex lock;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // Set before the first load attempt, so a missing or failed font is not retried.
    bool tried = false;
};

Font& font() {
    // Allocated on first use and never deleted, so it stays usable during program exit.
    static Font* f = new Font;
    return *f;
}

// Decodes UTF-8; malformed bytes become U+FFFD.
std::vector<uint32_t> decodeUtf8(const std::string& s) {
    std::vector<uint32_t> out;
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four, anything else is invalid. A sequence cut off by the end gives one U+FFFD
        // per remaining byte.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // 0x7F >> len keeps the lead byte's payload bits. For "é" (C3 A9) that is 0x03, then (0x03
        // << 6) | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out.push_back(ok ? cp : 0xFFFD);
        // After a bad continuation byte only the lead byte is consumed, so the following bytes are
        // decoded afresh.
        i += ok ? len : 1;
    }
    return out;
}

// Draws a single left-aligned line whose ascender meets the box top. Glyphs are clipped to the
// box, and drawing stops once the pen passes the box's right edge. The lock is held throughout
// because the face's size and glyph slot are shared.
void drawText(Canvas& cv, const Rect& box, const std::string& text, double size, const Color& color, double opacity) {
    if (text.empty() || size <= 0 || color.a <= 0) return;
    Font& f = font();
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.tried) {
        f.tried = true;
        std::string path = fontPath();
        if (!path.empty() && FT_Init_FreeType(&f.lib) == 0 && FT_New_Face(f.lib, path.c_str(), 0, &f.face) != 0)
            f.face = nullptr;
    }
    if (!f.face) return;
    if (FT_Set_Pixel_Sizes(f.face, 0, static_cast<FT_UInt>(std::lround(std::max(1.0, size)))) != 0) return;
    Color k = color;
    k.a *= opacity;
    // FreeType metrics and advances are 26.6 fixed point, hence the division by 64.
    double ascender = f.face->size->metrics.ascender / 64.0;
    double penX = box.minX();
    double baseline = box.maxY() - ascender;
    int clipX0 = static_cast<int>(std::floor(box.minX())), clipX1 = static_cast<int>(std::ceil(box.maxX()));
    int clipY0 = static_cast<int>(std::floor(box.minY())), clipY1 = static_cast<int>(std::ceil(box.maxY()));
    for (uint32_t cp : decodeUtf8(text)) {
        if (FT_Load_Char(f.face, cp, FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot gs = f.face->glyph;
        const FT_Bitmap& bm = gs->bitmap;
        int left = static_cast<int>(std::lround(penX)) + gs->bitmap_left;
        int top = static_cast<int>(std::lround(baseline)) + gs->bitmap_top;  // y upward
        for (unsigned row = 0; row < bm.rows; ++row)
            for (unsigned col = 0; col < bm.width; ++col) {
                // Bitmap rows run down from the glyph top while canvas y runs up.
                int x = left + static_cast<int>(col), y = top - 1 - static_cast<int>(row);
                if (x < clipX0 || x >= clipX1 || y < clipY0 || y >= clipY1) continue;
                uint8_t v = bm.buffer[row * bm.pitch + col];
                if (v) cv.blend(x, y, k, v / 255.0);
            }
        penX += gs->advance.x / 64.0;
        if (penX > box.maxX()) break;
    }
}

// Places the picture at the rect's rounded origin with its first row at the bottom. Transparent
// pixels are skipped, and blend drops off-canvas ones.
void drawGLPicture(Canvas& cv, const Rect& r, const uint8_t* pic, int pw, int ph, double opacity) {
    int x0 = static_cast<int>(std::lround(r.minX())), y0 = static_cast<int>(std::lround(r.minY()));
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const uint8_t* s = pic + (static_cast<size_t>(y) * pw + x) * 4;
            if (!s[3]) continue;
            cv.blend(x0 + x, y0 + y, Color{s[0] / 255.0, s[1] / 255.0, s[2] / 255.0, s[3] / 255.0}, opacity);
        }
}

// Scales by nearest neighbour, measuring v from the rect's top so image row 0 lands at the top.
// With a 100-pixel-high rect at y = 0, canvas row 99 gives v = 0.005, which samples image row 0.
void drawContents(Canvas& cv, const Rect& r, const ImageData& img, double opacity) {
    int x0 = std::max(0, static_cast<int>(std::floor(r.minX()))), x1 = std::min(cv.w, static_cast<int>(std::ceil(r.maxX())));
    int y0 = std::max(0, static_cast<int>(std::floor(r.minY()))), y1 = std::min(cv.h, static_cast<int>(std::ceil(r.maxY())));
    int iw = img.pixelWidth(), ih = img.pixelHeight();
    if (iw <= 0 || ih <= 0 || r.width() <= 0 || r.height() <= 0) return;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double u = (x + 0.5 - r.minX()) / r.width(), v = (r.maxY() - (y + 0.5)) / r.height();
            if (u < 0 || v < 0 || u >= 1 || v >= 1) continue;
            const uint8_t* s = &img.rgba()[(static_cast<size_t>(v * ih) * iw + static_cast<size_t>(u * iw)) * 4];
            cv.blend(x, y, Color{s[0] / 255.0, s[1] / 255.0, s[2] / 255.0, s[3] / 255.0}, opacity);
        }
}

// offset: where the superlayer's bounds origin lies on the canvas.
void drawLayer(Canvas& cv, const std::shared_ptr<Layer>& layer, Point offset, double opacity) {
    Layer::State s = layer->state();
    if (s.hidden) return;
    // Opacity multiplies down the tree: a 0.5 layer inside a 0.5 parent draws at 0.25.
    opacity *= s.opacity;
    // The anchor is the fraction of the bounds placed at position: position (50, 50), anchor (0.5,
    // 0.5) and 20x10 bounds put the frame at (40, 45).
    Rect frame(s.position.x - s.anchor.x * s.bounds.size.width, s.position.y - s.anchor.y * s.bounds.size.height,
               s.bounds.size.width, s.bounds.size.height);
    Rect onCanvas(offset.x + frame.origin.x, offset.y + frame.origin.y, frame.size.width, frame.size.height);
    fillRounded(cv, onCanvas, s.cornerRadius, s.background, opacity);
    if (s.contents) drawContents(cv, onCanvas, *s.contents, opacity);

    if (auto* text = dynamic_cast<TextLayer*>(layer.get())) {
        drawText(cv, onCanvas, text->string(), text->fontSize(), text->foregroundColor(), opacity);
        // The needs-display flag is cleared on every draw, and only GL layers use it, to force a
        // fresh render.
        layer->takeNeedsDisplay();
    } else if (auto* gll = dynamic_cast<GLLayer*>(layer.get())) {
        int pw = static_cast<int>(std::lround(onCanvas.width())), ph = static_cast<int>(std::lround(onCanvas.height()));
        bool force = layer->takeNeedsDisplay();
        const uint8_t* pic = nullptr;
        if (pw > 0 && ph > 0 && gll->render(pw, ph, force, &pic)) drawGLPicture(cv, onCanvas, pic, pw, ph, opacity);
    } else {
        layer->takeNeedsDisplay();
    }

    // Sublayers are placed relative to the bounds origin, so moving that origin shifts them the
    // opposite way.
    Point inner{onCanvas.origin.x - s.bounds.origin.x, onCanvas.origin.y - s.bounds.origin.y};
    for (auto& sub : layer->sublayers()) drawLayer(cv, sub, inner, opacity);
    // Stroked last so the border covers the sublayers.
    strokeRounded(cv, onCanvas, s.cornerRadius, s.borderWidth, s.borderColor, opacity);
}

Image toImage(const Canvas& cv);

}  // namespace

Image composite(const std::shared_ptr<Layer>& root) {
    if (!root) return Image{};
    Rect b = root->bounds();
    return composite(root, static_cast<int>(std::lround(b.width())), static_cast<int>(std::lround(b.height())));
}

Image composite(const std::shared_ptr<Layer>& root, int width, int height) {
    KP_ASSERT_MAIN_THREAD("composite");
    // Non-positive sizes, sides over 16384 pixels and a null root give an empty Image.
    if (!root || width <= 0 || height <= 0 || width > 16384 || height > 16384) return Image{};
    Canvas cv(width, height);
    // The root sits with its frame at the canvas origin.
    Rect f = root->frame();
    drawLayer(cv, root, Point{-f.origin.x, -f.origin.y}, 1.0);
    return toImage(cv);
}

namespace {
// Flips rows to top-first and unpremultiplies: (0.5, 0, 0, 0.5) becomes red 255 with alpha
// lround(127.5) = 128. A pixel with zero alpha gets black colour.
Image toImage(const Canvas& cv) {
    Image img;
    int width = cv.w, height = cv.h;
    img.width = width;
    img.height = height;
    img.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float* s = &cv.px[(static_cast<size_t>(height - 1 - y) * width + x) * 4];
            uint8_t* d = &img.rgba[(static_cast<size_t>(y) * width + x) * 4];
            float a = s[3];
            for (int k = 0; k < 3; ++k) {
                float v = a > 0 ? s[k] / a : 0.f;
                d[k] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f));
            }
            d[3] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.f, 1.f) * 255.f));
        }
    return img;
}
}  // namespace

// Without a content layer only the window background is drawn. Otherwise the content view's layer
// is drawn over that background, placed by its own frame in window coordinates.
Image compositeWindow(const Window& w) {
    KP_ASSERT_MAIN_THREAD("compositeWindow");
    int width = static_cast<int>(std::lround(w.frame().width())), height = static_cast<int>(std::lround(w.frame().height()));
    auto root = Layer::make();
    root->setFrame(Rect(0, 0, width, height));
    root->setBackgroundColor(w.backgroundColor());
    auto content = w.contentView();
    auto layer = content ? content->layer() : nullptr;
    if (!layer) return composite(root, width, height);
    // The content's layer is drawn as if it were a sublayer of a window-sized root.
    Canvas cv(width, height);
    drawLayer(cv, root, Point{0, 0}, 1.0);
    drawLayer(cv, layer, Point{0, 0}, 1.0);
    return toImage(cv);
}

bool writePng(const Image& image, const std::string& path) {
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4)
        return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // A libpng error jumps back here with ok still false. The write struct is then destroyed and
    // the file closed either way, and a failed close also yields false.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < image.height; ++y)
            png_write_row(png, const_cast<png_bytep>(&image.rgba[static_cast<size_t>(y) * image.width * 4]));
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace kp
