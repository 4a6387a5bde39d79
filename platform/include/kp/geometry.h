// Points, sizes, rectangles and colours of the layer and window stand-ins.
// Geometry is in points with the origin at the lower left and y growing upward.
#pragma once

#include <algorithm>
#include <cmath>

namespace kp {

struct Point {
    double x = 0, y = 0;
};

struct Size {
    double width = 0, height = 0;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

    double minX() const { return std::min(origin.x, origin.x + size.width); }
    double maxX() const { return std::max(origin.x, origin.x + size.width); }
    double minY() const { return std::min(origin.y, origin.y + size.height); }
    double maxY() const { return std::max(origin.y, origin.y + size.height); }
    double width() const { return std::fabs(size.width); }
    double height() const { return std::fabs(size.height); }
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
};

inline bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(Point a, Point b) { return !(a == b); }
inline bool operator==(Size a, Size b) { return a.width == b.width && a.height == b.height; }
inline bool operator!=(Size a, Size b) { return !(a == b); }
inline bool operator==(const Rect& a, const Rect& b) { return a.origin == b.origin && a.size == b.size; }
inline bool operator!=(const Rect& a, const Rect& b) { return !(a == b); }

// Edges included on all four sides: a point on the right or top edge is inside. The plug-in's
// editors rely on this (a click on the border of a handle hits it).
inline bool rectContainsPoint(const Rect& r, Point p) {
    return p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

// Red, green, blue and alpha, each 0 to 1, not premultiplied.
struct Color {
    double r = 0, g = 0, b = 0, a = 0;

    static Color rgb(double r, double g, double b, double a = 1.0) { return Color{r, g, b, a}; }
    static Color clear() { return Color{}; }
};

inline bool operator==(const Color& x, const Color& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}
inline bool operator!=(const Color& x, const Color& y) { return !(x == y); }

}  // namespace kp
