// A picture decoded from an image file held in memory (JPEG or PNG), for display.
#pragma once

#include <kp/geometry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kp {

class ImageData {
public:
    // Null when the bytes are not a JPEG or PNG picture that decodes.
    static std::shared_ptr<ImageData> fromBytes(const void* bytes, size_t length);

    int pixelWidth() const { return w_; }
    int pixelHeight() const { return h_; }
    const std::vector<uint8_t>& rgba() const { return rgba_; }  // RGBA8, rows from the top
    std::string format() const { return format_; }  // "jpeg" or "png"

    // The size the picture is drawn at, in points; the pixel size until set.
    void setSize(Size s) { size_ = s; }
    Size size() const { return size_; }

private:
    int w_ = 0, h_ = 0;
    std::vector<uint8_t> rgba_;
    std::string format_;
    Size size_;
};

}  // namespace kp
