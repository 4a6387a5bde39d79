/*
 * Decodes JPEG or PNG bytes held in memory into packed 8-bit RGBA rows, rejecting images with a
 * zero side or a side over 16384 pixels. fromBytes picks the decoder from the leading bytes, then
 * records the format name and pixel size.
 */
#include <kp/image.h>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace kp {
namespace {

struct JpegError {
    // Must stay the first member, because jpegFail casts libjpeg's pointer to it back to the
    // enclosing JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Replaces libjpeg's default exit with a jump back into decodeJpeg; jpegQuiet drops warnings.
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

bool decodeJpeg(const uint8_t* p, size_t n, int* w, int* h, std::vector<uint8_t>* out) {
    jpeg_decompress_struct d;
    JpegError err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegQuiet;
    jpeg_create_decompress(&d);
    // Any library error raised after this point lands here, destroys the decompressor and returns
    // false.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_mem_src(&d, p, static_cast<unsigned long>(n));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    if (d.output_width == 0 || d.output_height == 0 || d.output_width > 16384 || d.output_height > 16384) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    *w = static_cast<int>(d.output_width);
    *h = static_cast<int>(d.output_height);
    out->assign(static_cast<size_t>(*w) * *h * 4, 0);
    while (d.output_scanline < d.output_height) {
        // Each scanline is decoded straight into its row of out.
        JSAMPROW row = &(*out)[static_cast<size_t>(d.output_scanline) * *w * 4];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

bool decodePng(const uint8_t* p, size_t n, int* w, int* h, std::vector<uint8_t>* out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, p, n)) return false;
    if (img.width == 0 || img.height == 0 || img.width > 16384 || img.height > 16384) {
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    // With RGBA format this is width times height times four; the row stride of 0 below means
    // packed rows.
    out->assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, out->data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    *w = static_cast<int>(img.width);
    *h = static_cast<int>(img.height);
    return true;
}

}  // namespace

std::shared_ptr<ImageData> ImageData::fromBytes(const void* bytes, size_t length) {
    // Eight bytes covers the longest signature compared below; unrecognised data returns null.
    if (!bytes || length < 8) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    auto img = std::make_shared<ImageData>();
    bool ok = false;
    if (p[0] == 0xFF && p[1] == 0xD8) {
        ok = decodeJpeg(p, length, &img->w_, &img->h_, &img->rgba_);
        img->format_ = "jpeg";
    } else if (std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
        ok = decodePng(p, length, &img->w_, &img->h_, &img->rgba_);
        img->format_ = "png";
    }
    if (!ok) return nullptr;
    img->size_ = Size{static_cast<double>(img->w_), static_cast<double>(img->h_)};
    return img;
}

}  // namespace kp
