#include "core/jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace ov {
namespace {

struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<ErrorJump *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void no_output(j_common_ptr) {}

// Plain C state only between setjmp and longjmp: no destructor is skipped.
bool encode(const uint8_t *data, int width, int height, std::ptrdiff_t stride, int quality,
            unsigned char **out, unsigned long *size, char *message) {
    jpeg_compress_struct cinfo;
    ErrorJump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.output_message = no_output;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(data + static_cast<std::ptrdiff_t>(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::string encode_jpeg_bgr(const uint8_t *data, int width, int height, std::ptrdiff_t row_stride,
                            int quality) {
    if (width <= 0 || height <= 0) throw std::runtime_error("Empty JPEG image");
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    char message[JMSG_LENGTH_MAX];
    const bool ok = encode(data, width, height, row_stride, quality, &buf, &size, message);
    std::string out;
    if (ok) out.assign(reinterpret_cast<const char *>(buf), size);
    std::free(buf);
    if (!ok) throw std::runtime_error(message);
    return out;
}

}  // namespace ov

namespace ov {

// A marker code after 0xFF; false when the count is settled.
bool JpegScanCounter::marker(uint8_t code) {
    if (code == 0xD9) {  // end of image
        state_ = State::done;
        return false;
    }
    // Standalone markers (start of image, restarts, TEM) have no length;
    // 0x00 after 0xFF outside coded data is no marker: skipped as libjpeg does.
    if (code == 0x00 || code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {
        state_ = State::marker_ff;
        return true;
    }
    scan_header_ = code == 0xDA;
    if (scan_header_ && ++scans_ > limit_) {
        state_ = State::done;
        return false;
    }
    state_ = State::length0;
    return true;
}

bool JpegScanCounter::feed(const uint8_t *data, std::size_t size) {
    const uint8_t *p = data, *end = data + size;
    while (p < end) {
        switch (state_) {
        case State::done:
            return false;
        case State::soi0:
            state_ = *p++ == 0xFF ? State::soi1 : State::done;
            break;
        case State::soi1:
            state_ = *p++ == 0xD8 ? State::marker_ff : State::done;
            break;
        case State::marker_ff: {
            const void *ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
            if (!ff) return true;
            p = static_cast<const uint8_t *>(ff) + 1;
            state_ = State::marker_code;
            break;
        }
        case State::marker_code:
        case State::coded_ff: {
            const uint8_t c = *p++;
            if (c == 0xFF) break;  // fill byte
            // Inside coded data: a stuffed byte, a restart, or a code below
            // the frame markers, which libjpeg passes over as it looks for the
            // next restart (it has no segment, so no length to skip).
            if (state_ == State::coded_ff && (c < 0xC0 || (c >= 0xD0 && c <= 0xD7))) {
                state_ = State::coded;
                break;
            }
            if (!marker(c)) return false;
            break;
        }
        case State::length0:
            length_high_ = *p++;
            state_ = State::length1;
            break;
        case State::length1: {
            const std::size_t length = (static_cast<std::size_t>(length_high_) << 8) | *p++;
            // A length below its own two bytes: libjpeg skips just the field
            // (in the segments it passes over) and reads on.
            skip_ = length > 2 ? length - 2 : 0;
            state_ = skip_ ? State::skip : (scan_header_ ? State::coded : State::marker_ff);
            break;
        }
        case State::skip: {
            const std::size_t n = std::min(skip_, static_cast<std::size_t>(end - p));
            p += n;
            skip_ -= n;
            if (!skip_) state_ = scan_header_ ? State::coded : State::marker_ff;
            break;
        }
        case State::coded: {
            const void *ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
            if (!ff) return true;
            p = static_cast<const uint8_t *>(ff) + 1;
            state_ = State::coded_ff;
            break;
        }
        }
    }
    return state_ != State::done;
}

}  // namespace ov
