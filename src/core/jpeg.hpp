// JPEG encoding with libjpeg-turbo: baseline, 4:2:0, the library's
// standard tables scaled to `quality`, accurate integer DCT (the settings
// Pillow's JPEG writer uses by default).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ov {

// The JPEG file of a width x height image of 3-channel BGR pixels, rows
// `row_stride` bytes apart. Throws std::runtime_error with libjpeg's message.
std::string encode_jpeg_bgr(const uint8_t *data, int width, int height, std::ptrdiff_t row_stride,
                            int quality);

}  // namespace ov

namespace ov {

// Counts the scans (start-of-scan markers) of a JPEG stream given in pieces,
// walking its marker segments and entropy-coded data the way libjpeg reads
// them (bytes between segments skipped, stuffed and restart bytes inside
// the coded data). Each scan of a progressive JPEG is one more pass over the
// whole image, so a small file of many scans costs as much as a huge image.
class JpegScanCounter {
public:
    explicit JpegScanCounter(std::size_t limit) : limit_(limit) {}

    // Takes the next bytes; false once more bytes cannot change the answer:
    // the end of the image, more than `limit` scans, or no JPEG start.
    bool feed(const uint8_t *data, std::size_t size);

    std::size_t scans() const { return scans_; }
    bool above_limit() const { return scans_ > limit_; }

private:
    enum class State { soi0, soi1, marker_ff, marker_code, length0, length1, skip, coded, coded_ff, done };
    bool marker(uint8_t code);

    std::size_t limit_;
    std::size_t scans_ = 0;
    State state_ = State::soi0;
    std::size_t skip_ = 0;
    unsigned length_high_ = 0;
    bool scan_header_ = false;  // the segment being skipped is a scan's header
};

}  // namespace ov
