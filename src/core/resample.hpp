// Bilinear resize of 8-bit images, equal sample for sample to Pillow's
// Image.resize(size, Image.BILINEAR) on modes "L" and "RGB" (and per channel
// on any other 8-bit layout): two separable passes (in Pillow's order) with
// 22-bit fixed-point coefficients, the triangle kernel widened by the
// reduction factor when shrinking, rounding and clipping to 8 bits between
// the passes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ov {

// A strided view of an 8-bit image: sample (y, x, c) lives at
// data + y * row_stride + x * col_stride + c * ch_stride (strides in bytes,
// any sign).
struct ImageView {
    const uint8_t *data = nullptr;
    int height = 0, width = 0, channels = 0;
    ptrdiff_t row_stride = 0, col_stride = 0, ch_stride = 0;
};

// Contiguous height x width x channels view over `data`.
inline ImageView hwc_view(const uint8_t *data, int height, int width, int channels) {
    return ImageView{data,
                     height,
                     width,
                     channels,
                     static_cast<ptrdiff_t>(width) * channels,
                     channels,
                     1};
}

// Resizes `src` to out_w x out_h. dst receives out_h * out_w * channels
// samples, rows first, channels interleaved (HWC, contiguous).
// Throws std::invalid_argument for an empty view, channels outside 1..4 or a
// size that is not positive.
void resize_bilinear(const ImageView &src, int out_w, int out_h, uint8_t *dst);

// Resizes like resize_bilinear and writes float32 planes (CHW,
// channels * out_h * out_w values) of
//     v = sample / 255.0f;  v = (v - mean[c]) / std[c]
// in single precision, where c is the output channel: with reverse_channels
// output channel c holds input channel channels-1-c. mean and std are
// optional (both or neither), `channels` values each. For a batch, call once
// per image with dst advanced by channels * out_h * out_w.
void to_tensor_bilinear(const ImageView &src, int out_w, int out_h, bool reverse_channels,
                        const float *mean, const float *std, float *dst);

// Lanczos (a = 3) resize with the same passes and fixed-point arithmetic as
// resize_bilinear, of the source region box = {x0, y0, x1, y1} (fractional
// source pixels; null: the whole image). dst as for resize_bilinear. Runs
// on the calling thread alone.
void resize_lanczos(const ImageView &src, int out_w, int out_h, uint8_t *dst,
                    const double *box = nullptr);

// The size Pillow's Image.thumbnail gives a width x height image to fit
// inside max_w x max_h, aspect kept; the image's own size when it fits.
std::pair<int, int> thumbnail_size(int width, int height, int max_w, int max_h);

// A thumbnail of src at out_w x out_h (HWC, contiguous) made the way
// Image.thumbnail makes one: a box reduction by whole factors while the
// image stays at least twice the target, then Lanczos from the reduced one.
// Not equal to Pillow's sample for sample (its reduction rounds otherwise).
std::vector<uint8_t> thumbnail_lanczos(const ImageView &src, int out_w, int out_h);

// The vector path (AVX2) is used when the processor has it, unless switched
// off here or by the environment variable OV_RESAMPLE_SIMD=0; both paths give
// identical results.
bool resample_simd_available();
// Returns the previous setting.
bool set_resample_simd(bool enabled);

// Recent Pillow versions run the vertical pass first when the image shrinks
// vertically by more than twice what it shrinks horizontally; earlier versions
// always go horizontal first. On by default; returns the previous setting.
bool set_resample_vertical_first(bool enabled);

}  // namespace ov
