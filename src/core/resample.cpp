/*
 * Resizes 8-bit images of 1 to 4 channels with two separable passes, horizontal and vertical,
 * using fixed-point weights from precompute. It writes the result either as interleaved bytes or
 * as a planar float tensor. run validates the input and picks the AVX2 or plain kernels;
 * run_passes splits the output rows into bands, and each band does both passes in its own buffers.
 * A Sink says where finished rows go and how bytes become floats. thumbnail_lanczos box-averages
 * by a whole factor first and then resizes the reduced image with Lanczos over a fractional box,
 * while two atomic switches turn the SIMD kernels and the vertical-first order on or off.
 */
#include "core/resample.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OV_RESAMPLE_X86 1
#endif

namespace ov {
namespace {

// Weights are scaled by 2^22, so a weight of 1.0 is stored as 4194304.
constexpr int kBits = 22;                  // fixed-point precision of the coefficients
// Adding kHalf before the shift by kBits rounds to nearest: a sum of 2.5 * 2^22 plus 2^21 shifts
// down to 3.
constexpr int32_t kHalf = 1 << (kBits - 1);  // rounding term

double triangle(double x) {
    if (x < 0.0) x = -x;
    if (x < 1.0) return 1.0 - x;
    return 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    // Non-zero only on [-3, 3), which matches the support of 3.0 given to kLanczos.
    if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
    return 0.0;
}

// A separable filter: its window and the half-width it is non-zero on.
struct Filter {
    double (*fn)(double);
    double support;
};
constexpr Filter kTriangle{triangle, 1.0};
constexpr Filter kLanczos{lanczos3, 3.0};

// Per output sample: first source index, number of taps, and `stride`
// fixed-point weights (zero past the taps; stride is even).
struct Coeffs {
    int stride = 0;
    std::vector<int> first, taps;
    std::vector<int32_t> k;
};

Coeffs precompute(int in_size, double in0, double in1, int out_size, const Filter &f = kTriangle) {
    const double scale = (in1 - in0) / out_size;
    double filterscale = scale;
    if (filterscale < 1.0) filterscale = 1.0;
    const double support = f.support * filterscale;
    // The most taps any sample can need: twice the rounded-up support, plus one.
    const int ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    Coeffs c;
    c.stride = ksize + (ksize & 1);
    c.first.resize(out_size);
    c.taps.resize(out_size);
    c.k.assign(static_cast<size_t>(out_size) * c.stride, 0);
    std::vector<double> w(ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = in0 + (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        double ww = 0.0;
        // The cast truncates toward zero, so the +0.5 rounds to nearest only for non-negative
        // values; -0.5 becomes 0, and negatives are clamped next anyway.
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        if (xmax > ksize) xmax = ksize;  // cannot happen; keeps the writes inside
        // xmax is now a tap count; a centre far past the end of the source gives zero taps.
        if (xmax < 0) xmax = 0;
        for (int x = 0; x < xmax; ++x) {
            // Source sample x + xmin has its centre at x + xmin + 0.5. The offset is scaled by 1 /
            // filterscale, so a widened window still maps onto the filter's own support.
            double v = f.fn((x + xmin - center + 0.5) * ss);
            w[x] = v;
            ww += v;
        }
        // Normalising makes the taps sum to 1, so flat areas keep their value; an all-zero window
        // (ww == 0) is left unscaled.
        for (int x = 0; x < xmax; ++x)
            if (ww != 0.0) w[x] /= ww;
        int32_t *k = &c.k[static_cast<size_t>(xx) * c.stride];
        // Rounds half away from zero, the same for negative Lanczos lobes as for positive weights.
        // For example, 3/7 * 2^22 = 1797558.86 is stored as 1797559.
        for (int x = 0; x < xmax; ++x)
            k[x] = w[x] < 0 ? static_cast<int32_t>(-0.5 + w[x] * (1 << kBits))
                            : static_cast<int32_t>(0.5 + w[x] * (1 << kBits));
        c.first[xx] = xmin;
        c.taps[xx] = xmax;
    }
    return c;
}

inline uint8_t clip8(int32_t v) {
    // The arithmetic shift drops the fraction; results below 0 or above 255, possible with Lanczos
    // overshoot, are clamped.
    v >>= kBits;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Planar 8-bit buffer: `channels` planes of `rows` x `cols` (not zeroed).
struct Planes {
    int channels = 0, rows = 0, cols = 0;
    std::unique_ptr<uint8_t[]> data;
    void reset(int c, int r, int w) {
        channels = c;
        rows = r;
        cols = w;
        data.reset(new uint8_t[static_cast<size_t>(c) * r * w + 32]);
    }
    uint8_t *row(int c, int r) {
        // Channel-major: plane c starts at c * rows * cols, and row r starts r * cols into it.
        return data.get() + (static_cast<size_t>(c) * rows + r) * cols;
    }
};

// Where each finished output row of one channel goes.
struct Sink {
    int out_w = 0, out_h = 0, channels = 0;
    uint8_t *hwc = nullptr;  // resize_bilinear
    float *chw = nullptr;    // to_tensor_bilinear
    bool reverse = false;
    bool standardise = false;
    Filter filter = kTriangle;
    const double *box = nullptr;  // x0, y0, x1, y1 of the source; null: all of it
    bool one_thread = false;      // all work on the calling thread
    // Filled only by to_tensor_bilinear and read only when hwc is null; the byte-output paths
    // leave it unset.
    float lut[4][256];  // tensor value of each sample, per output channel
};

// With reverse and 3 channels, source channel 0 goes to tensor plane 2, and channel 2 goes to
// plane 0.
inline int out_channel(const Sink &s, int c) { return s.reverse ? s.channels - 1 - c : c; }

// ---------------------------------------------------------------- plain path

void horizontal_plain(const ImageView &src, const Coeffs &hc, int y0, int y1, Planes &tmp) {
    // Needs hc to be filled, so it is called only when a horizontal pass is needed.
    const int out_w = static_cast<int>(hc.first.size());
    for (int y = y0; y < y1; ++y) {
        const uint8_t *row = src.data + y * src.row_stride;
        for (int c = 0; c < src.channels; ++c) {
            const uint8_t *base = row + c * src.ch_stride;
            uint8_t *out = tmp.row(c, y - y0);
            for (int xx = 0; xx < out_w; ++xx) {
                const int32_t *k = &hc.k[static_cast<size_t>(xx) * hc.stride];
                // Row, column and channel strides are all applied per element, so interleaved,
                // planar or channel-reversed sources are read alike.
                const uint8_t *p = base + hc.first[xx] * src.col_stride;
                int32_t ss = kHalf;
                for (int t = 0, n = hc.taps[xx]; t < n; ++t)
                    ss += static_cast<int32_t>(p[t * src.col_stride]) * k[t];
                out[xx] = clip8(ss);
            }
        }
    }
}

// Source rows y0..y1 copied unchanged into planes.
void copy_rows(const ImageView &src, int y0, int y1, Planes &tmp) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t *row = src.data + y * src.row_stride;
        for (int c = 0; c < src.channels; ++c) {
            const uint8_t *p = row + c * src.ch_stride;
            uint8_t *out = tmp.row(c, y - y0);
            for (int x = 0; x < src.width; ++x) out[x] = p[x * src.col_stride];
        }
    }
}

// out[x] for x < n from rows[0..taps) weighted by k: one output row of the
// vertical pass over n samples.
void vertical_plain(const uint8_t *const *rows, int taps, const int32_t *k, int n, uint8_t *out) {
    for (int x = 0; x < n; ++x) {
        int32_t ss = kHalf;
        for (int t = 0; t < taps; ++t) ss += static_cast<int32_t>(rows[t][x]) * k[t];
        out[x] = clip8(ss);
    }
}

void emit_plain(const Sink &s, int c, int yy, const uint8_t *row) {
    if (s.hwc) {
        // Interleaved output: sample (x, c) of row yy is at byte (yy * out_w + x) * channels + c.
        uint8_t *o = s.hwc + static_cast<size_t>(yy) * s.out_w * s.channels + c;
        for (int x = 0; x < s.out_w; ++x) o[x * s.channels] = row[x];
        return;
    }
    const int oc = out_channel(s, c);
    const float *lut = s.lut[oc];
    // Planar output: plane oc, row yy, with each byte mapped through that plane's table.
    float *o = s.chw + (static_cast<size_t>(oc) * s.out_h + yy) * s.out_w;
    for (int x = 0; x < s.out_w; ++x) o[x] = lut[row[x]];
}

// ----------------------------------------------------------------- AVX2 path
#ifdef OV_RESAMPLE_X86

// One source row as 4-byte pixels (missing channels zero), plus padding.
__attribute__((target("avx2"))) void gather_rgbx(const ImageView &src, int y, uint8_t *buf) {
    const uint8_t *row = src.data + y * src.row_stride;
    const int w = src.width, ch = src.channels;
    int x = 0;
    // Fast path for packed 3-byte pixels in either channel order.
    if (ch == 3 && src.col_stride == 3 && (src.ch_stride == 1 || src.ch_stride == -1)) {
        // 4 pixels of 3 bytes -> 4 pixels of 4 bytes per step (16 bytes read).
        const bool rev = src.ch_stride == -1;
        // With ch_stride -1, channel 0 is at row[3x] and channel 2 at row[3x - 2], so the load
        // starts two bytes early and the shuffle reverses each triplet.
        const uint8_t *base = rev ? row - 2 : row;
        const __m128i shuf =
            rev ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        // Each step reads 16 bytes (5⅓ pixels) from pixel x; requiring x + 6 <= w keeps that read
        // inside the row, and the store writes four full pixels.
        for (; x + 6 <= w; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + 3 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + 4 * x), _mm_shuffle_epi8(v, shuf));
        }
    } else if (ch == 4 && src.col_stride == 4 && src.ch_stride == 1) {
        // Packed 4-channel rows are already in the 4-byte pixel layout.
        std::memcpy(buf, row, static_cast<size_t>(w) * 4);
        x = w;
    }
    for (; x < w; ++x) {
        const uint8_t *p = row + x * src.col_stride;
        uint8_t *o = buf + 4 * x;
        // Missing channels are zero; a 1-channel sample v becomes (v, 0, 0, 0).
        for (int c = 0; c < 4; ++c) o[c] = c < ch ? p[c * src.ch_stride] : 0;
    }
}

// Channel sums of output pixel xx for row 0 (low half) and row 1 (high half).
// NP > 0: that many weight pairs (a constant, so the loop unrolls); 0: np.
// Each 22-bit weight k is split as k = hi * 2^11 + lo (both below 2^12), so
// that 16-bit multiply-adds give the exact 32-bit sums: sum(p * k) =
// (sum(p * hi) << 11) + sum(p * lo). kv holds, per output pixel and weight
// pair, the int16 pairs (hi(2q), hi(2q+1)) and (lo(2q), lo(2q+1)).
template <int NP>
__attribute__((target("avx2"), always_inline)) inline __m256i pair_pixel(
    const uint8_t *buf0, const uint8_t *buf1, const int32_t *kv, const int *first, int np,
    __m256i half, int xx) {
    // Two RGBX pixels (taps 2q, 2q+1) -> int16 (p(2q) c, p(2q+1) c) for c = 0..3.
    const __m256i interleave = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,
                                                0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    // first[] counts pixels, and each pixel takes 4 bytes in the gathered buffer.
    const int off = 4 * first[xx];
    const uint8_t *p0 = buf0 + off, *p1 = buf1 + off;
    // kv holds np * 2 int32 values per output pixel: one hi pair and one lo pair for each weight
    // pair.
    const int32_t *k = kv + static_cast<size_t>(xx) * np * 2;
    const int n = NP > 0 ? NP : np;
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int q = 0; q < n; ++q) {
        // Loads two pixels (8 bytes) from each row into the two 128-bit halves. The shuffle then
        // widens them to int16 pairs per channel, so madd multiplies taps 2q and 2q+1 by their
        // weight halves and adds the two products.
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p0 + 8 * q))),
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p1 + 8 * q)), 1),
            interleave);
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v, _mm256_set1_epi32(k[2 * q])));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v, _mm256_set1_epi32(k[2 * q + 1])));
    }
    const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(hi, 11), lo);
    // Lanes 0 to 3 now hold row 0's four channel results and lanes 4 to 7 row 1's, each rounded
    // and shifted like clip8 but not yet clamped.
    return _mm256_srai_epi32(_mm256_add_epi32(sum, half), kBits);
}

// Two rows at once: the same weights serve both.
template <int NP>
__attribute__((target("avx2"))) void h_row_pair(const uint8_t *buf0, const uint8_t *buf1,
                                                const int32_t *kv, const int *first, int np,
                                                int out_w, uint8_t *const *o0, uint8_t *const *o1) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    const __m256i to_planes = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                               0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    int xx = 0;
    // Four output pixels per step. The int32 results pack to int16 and then to uint8 with
    // saturation, which clamps to 0..255 as clip8 does. The final shuffle groups each channel's
    // four pixels, so lanes[c] is channel c of row 0 and lanes[4 + c] is channel c of row 1.
    for (; xx + 4 <= out_w; xx += 4) {
        const __m256i p0 = pair_pixel<NP>(buf0, buf1, kv, first, np, half, xx);
        const __m256i p1 = pair_pixel<NP>(buf0, buf1, kv, first, np, half, xx + 1);
        const __m256i p2 = pair_pixel<NP>(buf0, buf1, kv, first, np, half, xx + 2);
        const __m256i p3 = pair_pixel<NP>(buf0, buf1, kv, first, np, half, xx + 3);
        __m256i ab = _mm256_packs_epi32(p0, p1);
        __m256i cd = _mm256_packs_epi32(p2, p3);
        __m256i t = _mm256_shuffle_epi8(_mm256_packus_epi16(ab, cd), to_planes);
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), t);
        for (int c = 0; c < 4; ++c) {
            // Null pointers mark channels the image lacks; the first one ends the copy.
            if (!o0[c]) break;
            std::memcpy(o0[c] + xx, &lanes[c], 4);
            std::memcpy(o1[c] + xx, &lanes[4 + c], 4);
        }
    }
    for (; xx < out_w; ++xx) {
        __m256i s = pair_pixel<NP>(buf0, buf1, kv, first, np, half, xx);
        // After the packs, int32 element 0 holds row 0's four channel bytes and element 4 holds
        // row 1's.
        s = _mm256_packus_epi16(_mm256_packs_epi32(s, s), s);
        const uint32_t px0 = static_cast<uint32_t>(_mm256_extract_epi32(s, 0));
        const uint32_t px1 = static_cast<uint32_t>(_mm256_extract_epi32(s, 4));
        for (int c = 0; c < 4; ++c) {
            if (!o0[c]) break;
            o0[c][xx] = static_cast<uint8_t>(px0 >> (8 * c));
            o1[c][xx] = static_cast<uint8_t>(px1 >> (8 * c));
        }
    }
}

__attribute__((target("avx2"))) void horizontal_avx2(const ImageView &src, const Coeffs &hc,
                                                     int y0, int y1, Planes &tmp) {
    const int out_w = static_cast<int>(hc.first.size());
    int np = 1;
    // np is the number of weight pairs for the widest pixel: 5 taps need 3 pairs. Pixels with
    // fewer taps keep zeros in the unused pairs.
    for (int t : hc.taps) np = std::max(np, (t + 1) / 2);
    // Per weight pair: (hi(2q), hi(2q+1)) and (lo(2q), lo(2q+1)) as int16 pairs.
    std::vector<int32_t> kv(static_cast<size_t>(out_w) * np * 2, 0);
    auto pack = [](int32_t a, int32_t b) {
        return static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xffffu));
    };
    for (int xx = 0; xx < out_w; ++xx)
        for (int q = 0; 2 * q < hc.taps[xx]; ++q) {
            const int32_t *w = &hc.k[static_cast<size_t>(xx) * hc.stride + 2 * q];
            // An odd last tap is paired with weight 0.
            const int32_t w0 = w[0], w1 = 2 * q + 1 < hc.taps[xx] ? w[1] : 0;
            int32_t *o = &kv[(static_cast<size_t>(xx) * np + q) * 2];
            // Splits each weight into its high and low 11-bit halves, with the first tap in the
            // low int16. Example: 1797559 becomes hi 877 and lo 1463, since 877 * 2048 + 1463 =
            // 1797559.
            o[0] = pack(w0 >> 11, w1 >> 11);
            o[1] = pack(w0 & 0x7ff, w1 & 0x7ff);
        }
    // Zero padding: the last pixels read past the row (with zero weight).
    const size_t row_bytes = static_cast<size_t>(src.width) * 4 + 16 * static_cast<size_t>(np) + 64;
    std::vector<uint8_t> buf(2 * row_bytes, 0);
    uint8_t *b0 = buf.data(), *b1 = buf.data() + row_bytes;
    const int ch = src.channels;
    for (int y = y0; y < y1; y += 2) {
        const int y2 = y + 1 < y1 ? y + 1 : y;  // an odd last row is done twice
        gather_rgbx(src, y, b0);
        if (y2 != y)
            gather_rgbx(src, y2, b1);
        else
            std::memcpy(b1, b0, row_bytes);
        uint8_t *o0[4], *o1[4];
        for (int c = 0; c < 4; ++c) {
            // Plane rows are counted from y0, the first source row of the band.
            o0[c] = c < ch ? tmp.row(c, y - y0) : nullptr;
            o1[c] = c < ch ? tmp.row(c, y2 - y0) : nullptr;
        }
        const int *first = hc.first.data();
        // One to four pairs use unrolled instantiations; wider windows, such as those from strong
        // shrinking, use the generic loop with NP = 0.
        switch (np) {
            case 1: h_row_pair<1>(b0, b1, kv.data(), first, np, out_w, o0, o1); break;
            case 2: h_row_pair<2>(b0, b1, kv.data(), first, np, out_w, o0, o1); break;
            case 3: h_row_pair<3>(b0, b1, kv.data(), first, np, out_w, o0, o1); break;
            case 4: h_row_pair<4>(b0, b1, kv.data(), first, np, out_w, o0, o1); break;
            default: h_row_pair<0>(b0, b1, kv.data(), first, np, out_w, o0, o1); break;
        }
    }
}

__attribute__((target("avx2"))) void vertical_avx2(const uint8_t *const *rows, int taps,
                                                   const int32_t *k, int n, uint8_t *out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    int x = 0;
    // Broadcast weights are kept for at most 64 taps; wider windows use only the scalar loop
    // below.
    if (taps <= 64) {
        __m256i kb[64];
        for (int t = 0; t < taps; ++t) kb[t] = _mm256_set1_epi32(k[t]);
        // Sixteen samples per step: the low and high 8 bytes are widened to int32 and multiplied
        // exactly by the full 32-bit weights.
        for (; x + 16 <= n; x += 16) {
            __m256i a0 = half, a1 = half;
            for (int t = 0; t < taps; ++t) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t] + x));
                a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(v), kb[t]));
                a1 = _mm256_add_epi32(
                    a1, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)), kb[t]));
            }
            a0 = _mm256_srai_epi32(a0, kBits);
            a1 = _mm256_srai_epi32(a1, kBits);
            // packs works per 128-bit lane: restore the order afterwards.
            __m256i s16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(a0, a1), 0xD8);
            // packus saturates to 0..255, matching clip8.
            __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(s16), _mm256_extracti128_si256(s16, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), b);
        }
    }
    // The tail of the row, and every sample when there are more than 64 taps.
    for (; x < n; ++x) {
        int32_t ss = kHalf;
        for (int t = 0; t < taps; ++t) ss += static_cast<int32_t>(rows[t][x]) * k[t];
        out[x] = clip8(ss);
    }
}

__attribute__((target("avx2"))) void emit_avx2(const Sink &s, int c, int yy, const uint8_t *row) {
    // Interleaved output scatters bytes at a stride of channels, so the plain loop is used.
    if (s.hwc) {
        emit_plain(s, c, yy, row);
        return;
    }
    const int oc = out_channel(s, c);
    const float *lut = s.lut[oc];
    float *o = s.chw + (static_cast<size_t>(oc) * s.out_h + yy) * s.out_w;
    int x = 0;
    if (s.standardise) {
        // Two divisions per value cost more than a table look-up.
        for (; x + 8 <= s.out_w; x += 8) {
            __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)));
            // The gather indexes the float table by each byte value (a scale of 4 bytes per
            // entry).
            _mm256_storeu_ps(o + x, _mm256_i32gather_ps(lut, v, 4));
        }
    } else {
        // Without mean and std, each value is the same single-precision v / 255 that the table
        // holds, computed directly.
        const __m256 d = _mm256_set1_ps(255.0f);
        for (; x + 8 <= s.out_w; x += 8) {
            __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)));
            _mm256_storeu_ps(o + x, _mm256_div_ps(_mm256_cvtepi32_ps(v), d));
        }
    }
    for (; x < s.out_w; ++x) o[x] = lut[row[x]];
}

// Tests the running CPU, so the target("avx2") kernels are used only where the processor supports
// them.
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool cpu_has_avx2() { return false; }
#endif

// A process-wide switch, read once per run; set_resample_simd flips it.
std::atomic<bool> g_simd{true};

void check(const ImageView &src, int out_w, int out_h) {
    if (!src.data || src.height <= 0 || src.width <= 0)
        throw std::invalid_argument("image has no pixels");
    if (src.channels < 1 || src.channels > 4)
        throw std::invalid_argument("image must have 1 to 4 channels");
    if (out_w <= 0 || out_h <= 0) throw std::invalid_argument("height and width must be > 0");
}

void horizontal(bool simd, const ImageView &src, const Coeffs &hc, int y0, int y1, Planes &out) {
#ifdef OV_RESAMPLE_X86
    if (simd) return horizontal_avx2(src, hc, y0, y1, out);
#endif
    horizontal_plain(src, hc, y0, y1, out);
}

void vertical(bool simd, const uint8_t *const *rows, int taps, const int32_t *k, int n,
              uint8_t *out) {
#ifdef OV_RESAMPLE_X86
    if (simd) return vertical_avx2(rows, taps, k, n, out);
#endif
    vertical_plain(rows, taps, k, n, out);
}

void emit(bool simd, const Sink &sink, int c, int yy, const uint8_t *row) {
#ifdef OV_RESAMPLE_X86
    if (simd) return emit_avx2(sink, c, yy, row);
#endif
    emit_plain(sink, c, yy, row);
}

// Jobs below this many samples (both passes) stay on one thread.
constexpr long long kParallelMin = 1 << 17;

// Bands per thread: a thread that loses its processor midway holds up the
// others only for a short band.
constexpr int kBandsPerThread = 4;

// Splits [0, n) into bands of at least 16 and runs fn(begin, end) on each, on
// up to parallel_threads() threads when the job is large enough (`work`
// samples in all).
template <class F>
void split_rows(int n, long long work, F &&fn) {
    // Example: 1000 output rows on 8 threads gives min(32, 62) = 32 bands of 31 or 32 rows each.
    const int threads = work >= kParallelMin ? parallel_threads() : 1;
    const int parts = std::max(1, std::min(threads * kBandsPerThread, n / 16));
    // Small jobs, and jobs with fewer than 32 output rows, run directly on the calling thread.
    if (threads <= 1 || parts <= 1) {
        fn(0, n);
        return;
    }
    parallel_for(parts, threads, [&](int i) {
        // Band limits are computed in 64 bits so n * i cannot overflow; consecutive bands cover
        // [0, n) with no gaps.
        const int b = static_cast<int>(static_cast<long long>(n) * i / parts);
        const int e = static_cast<int>(static_cast<long long>(n) * (i + 1) / parts);
        if (b < e) fn(b, e);
    });
}

// Pillow runs the vertical pass first when the image shrinks vertically and
// 2 * (out_w - in_w) > out_h - in_h; otherwise the horizontal pass first.
std::atomic<bool> g_vertical_first{true};

bool vertical_first(const ImageView &src, int out_w, int out_h) {
    // Example: 1000x1000 to 900x300 gives -200 > -700, so the vertical pass runs first. 1000x1000
    // to 500x400 gives -1000 > -600, which is false, so the horizontal pass runs first.
    return g_vertical_first.load(std::memory_order_relaxed) && out_h < src.height && 2LL * (out_w - src.width) > static_cast<long long>(out_h) - src.height;
}

// Each band of output rows is finished by one thread from start to end: the
// source rows it needs pass through its own buffers (neighbouring bands share
// a few source rows, which both compute), so the threads meet only once.
void run_passes(bool simd, const ImageView &src, int out_w, int out_h, const Sink &sink) {
    const int ch = src.channels;
    const double *b = sink.box;
    // The horizontal pass is skipped when the width is unchanged and any box spans the full width
    // (b[2] is x1).
    const bool need_h = out_w != src.width || (b && (b[0] != 0.0 || b[2] != src.width));
    const bool need_v = out_h != src.height || (b && (b[1] != 0.0 || b[3] != src.height));
    Coeffs vc, hc;
    if (need_v) vc = precompute(src.height, b ? b[1] : 0.0, b ? b[3] : src.height, out_h, sink.filter);
    if (need_h) hc = precompute(src.width, b ? b[0] : 0.0, b ? b[2] : src.width, out_w, sink.filter);
    // one_thread sets the work to 0, which is below kParallelMin, so split_rows keeps everything
    // on the caller.
    const long long work = sink.one_thread ? 0
                                           : static_cast<long long>(src.height) * out_w * ch +
                                                 static_cast<long long>(out_h) * out_w * ch;

    if (need_h && need_v && vertical_first(src, out_w, out_h)) {
        // Vertical pass over whole interleaved rows, then horizontal.
        const int n = src.width * ch;
        // Already interleaved with no gaps, so source rows are read in place.
        const bool packed = src.ch_stride == 1 && src.col_stride == ch;
        split_rows(out_h, work, [&](int r0, int r1) {
            // Source rows this band reads, interleaved (a copy unless already packed).
            const int ya = vc.first[r0], yb = vc.first[r1 - 1] + vc.taps[r1 - 1];
            std::vector<uint8_t> copy;
            if (!packed) {
                copy.resize(static_cast<size_t>(yb - ya) * n);
                for (int y = ya; y < yb; ++y) {
                    const uint8_t *r = src.data + y * src.row_stride;
                    uint8_t *o = &copy[static_cast<size_t>(y - ya) * n];
                    for (int x = 0; x < src.width; ++x)
                        for (int c = 0; c < ch; ++c)
                            o[x * ch + c] = r[x * src.col_stride + c * src.ch_stride];
                }
            }
            auto source_row = [&](int y) -> const uint8_t * {
                return packed ? src.data + y * src.row_stride
                              : &copy[static_cast<size_t>(y - ya) * n];
            };
            // mid holds the band's vertically filtered rows, n interleaved bytes each, and is then
            // read as a packed image of r1 - r0 rows.
            std::vector<uint8_t> mid(static_cast<size_t>(r1 - r0) * n + 32);
            std::vector<const uint8_t *> rows;
            for (int yy = r0; yy < r1; ++yy) {
                const int taps = vc.taps[yy];
                rows.resize(taps);
                for (int t = 0; t < taps; ++t) rows[t] = source_row(vc.first[yy] + t);
                vertical(simd, rows.data(), taps, &vc.k[static_cast<size_t>(yy) * vc.stride], n,
                         &mid[static_cast<size_t>(yy - r0) * n]);
            }
            ImageView mv{mid.data(), r1 - r0, src.width, ch, n, ch, 1};
            Planes out;
            out.reset(ch, r1 - r0, out_w);
            horizontal(simd, mv, hc, 0, r1 - r0, out);
            for (int c = 0; c < ch; ++c)
                for (int yy = r0; yy < r1; ++yy) emit(simd, sink, c, yy, out.row(c, yy - r0));
        });
        return;
    }

    // Horizontal pass first, only over the source rows the vertical pass reads.
    split_rows(out_h, work, [&](int r0, int r1) {
        // Without a vertical pass, each output row is the source row with the same index.
        const int ya = need_v ? vc.first[r0] : r0;
        const int yb = need_v ? vc.first[r1 - 1] + vc.taps[r1 - 1] : r1;
        Planes tmp;
        // tmp holds the horizontally filtered source rows ya..yb for each channel, out_w wide;
        // vertical indices subtract ya.
        tmp.reset(ch, yb - ya, out_w);
        if (need_h)
            horizontal(simd, src, hc, ya, yb, tmp);
        else
            copy_rows(src, ya, yb, tmp);
        if (!need_v) {
            for (int c = 0; c < ch; ++c)
                for (int yy = r0; yy < r1; ++yy) emit(simd, sink, c, yy, tmp.row(c, yy - ya));
            return;
        }
        std::vector<const uint8_t *> rows;
        // Takes one finished output row of one channel at a time until emit converts it.
        std::vector<uint8_t> line(static_cast<size_t>(out_w) + 32);
        for (int c = 0; c < ch; ++c) {
            for (int yy = r0; yy < r1; ++yy) {
                const int taps = vc.taps[yy];
                rows.resize(taps);
                for (int t = 0; t < taps; ++t) rows[t] = tmp.row(c, vc.first[yy] - ya + t);
                vertical(simd, rows.data(), taps, &vc.k[static_cast<size_t>(yy) * vc.stride],
                         out_w, line.data());
                emit(simd, sink, c, yy, line.data());
            }
        }
    });
}

void run(const ImageView &src, int out_w, int out_h, const Sink &sink) {
    check(src, out_w, out_h);
    // Read on every call; any value starting with '0' forces the plain kernels.
    const char *env = std::getenv("OV_RESAMPLE_SIMD");  // "0": plain path (checks, comparisons)
    const bool simd = g_simd.load(std::memory_order_relaxed) && cpu_has_avx2() &&
                      !(env && env[0] == '0');
    run_passes(simd, src, out_w, out_h, sink);
}

}  // namespace

// dst must hold out_w * out_h * channels interleaved bytes. The triangle filter is used over the
// whole source.
void resize_bilinear(const ImageView &src, int out_w, int out_h, uint8_t *dst) {
    Sink s;
    s.out_w = out_w;
    s.out_h = out_h;
    s.channels = src.channels;
    s.hwc = dst;
    run(src, out_w, out_h, s);
}

void to_tensor_bilinear(const ImageView &src, int out_w, int out_h, bool reverse_channels,
                        const float *mean, const float *std, float *dst) {
    // Either both or neither must be given.
    if ((mean == nullptr) != (std == nullptr))
        throw std::invalid_argument("mean and std go together");
    Sink s;
    s.out_w = out_w;
    s.out_h = out_h;
    s.channels = src.channels;
    s.chw = dst;
    s.reverse = reverse_channels;
    s.standardise = mean != nullptr;
    // Single precision, step by step: v / 255.0f, then (v - mean) / std.
    for (int c = 0; c < src.channels && c < 4; ++c)
        for (int v = 0; v < 256; ++v) {
            float f = static_cast<float>(v) / 255.0f;
            // Example: v = 255 with mean 0.5 and std 0.5 gives (1 - 0.5) / 0.5 = 1.
            if (mean) f = (f - mean[c]) / std[c];
            s.lut[c][v] = f;
        }
    run(src, out_w, out_h, s);
}

// Single-threaded Lanczos; a null box means the whole source.
void resize_lanczos(const ImageView &src, int out_w, int out_h, uint8_t *dst, const double *box) {
    Sink s;
    s.one_thread = true;
    s.out_w = out_w;
    s.out_h = out_h;
    s.channels = src.channels;
    s.hwc = dst;
    s.filter = kLanczos;
    s.box = box;
    run(src, out_w, out_h, s);
}

std::pair<int, int> thumbnail_size(int width, int height, int max_w, int max_h) {
    // Pillow's choice: of floor and ceil, the side that keeps the aspect best.
    const double aspect = static_cast<double>(width) / height;
    int x = max_w, y = max_h;
    // Ties go to the floor, and the result is at least 1.
    auto pick = [](double v, auto key) {
        const int lo = static_cast<int>(std::floor(v)), hi = static_cast<int>(std::ceil(v));
        return std::max(key(lo) <= key(hi) ? lo : hi, 1);
    };
    // Example: 1000x333 into 100x100 has aspect 3.003. y = 33 gives |3.003 - 3.030| = 0.027 and y
    // = 34 gives 0.062, so the result is 100x33.
    if (static_cast<double>(x) / y >= aspect)
        x = pick(y * aspect, [&](int n) { return std::abs(aspect - static_cast<double>(n) / y); });
    else
        y = pick(x / aspect, [&](int n) { return n == 0 ? 0.0 : std::abs(aspect - static_cast<double>(x) / n); });
    // Never enlarges: when the fitted size reaches the source in both dimensions, the source size
    // is returned.
    if (x >= width && y >= height) return {width, height};
    return {x, y};
}

std::vector<uint8_t> thumbnail_lanczos(const ImageView &src, int out_w, int out_h) {
    check(src, out_w, out_h);
    const int ch = src.channels;
    std::vector<uint8_t> out(static_cast<size_t>(out_w) * out_h * ch);
    // As Image.thumbnail (reducing gap 2): first a box reduction by the
    // whole factor that leaves at least twice the target, then Lanczos.
    const int fx = std::max(1, static_cast<int>(static_cast<double>(src.width) / out_w / 2.0));
    const int fy = std::max(1, static_cast<int>(static_cast<double>(src.height) / out_h / 2.0));
    if (fx == 1 && fy == 1) {
        // Same size: a plain copy into interleaved output.
        if (out_w == src.width && out_h == src.height) {
            for (int y = 0; y < out_h; ++y)
                for (int x = 0; x < out_w; ++x)
                    for (int c = 0; c < ch; ++c)
                        out[(static_cast<size_t>(y) * out_w + x) * ch + c] =
                            src.data[y * src.row_stride + x * src.col_stride + c * src.ch_stride];
            return out;
        }
        resize_lanczos(src, out_w, out_h, out.data());
        return out;
    }
    // Rounded up, so a partial block at the right or bottom edge is averaged over fewer pixels.
    const int rw = (src.width + fx - 1) / fx, rh = (src.height + fy - 1) / fy;
    std::vector<uint8_t> reduced(static_cast<size_t>(rw) * rh * ch);
    // Whole rows are summed into one line first (contiguous, so the adds
    // vectorise), then each line's blocks; the rounding is Pillow's.
    std::vector<uint32_t> line(static_cast<size_t>(src.width) * ch);
    const bool packed = src.col_stride == ch && src.ch_stride == 1;
    const size_t line_len = line.size();
    // (sum + n/2) / n by a multiplication: the reciprocal rounded up gives
    // the quotient or one more, for sums below 2^32.
    auto divider = [](uint32_t n) { return (uint64_t{1} << 32) / n + 1; };
    auto divide = [](uint32_t x, uint32_t n, uint64_t m) {
        uint32_t q = static_cast<uint32_t>((x * m) >> 32);
        return q * n > x ? q - 1 : q;
    };
    for (int ry = 0; ry < rh; ++ry) {
        uint32_t *__restrict acc = line.data();
        // acc is cleared for each reduced row, then sums up to fy source rows per column and
        // channel.
        std::fill(acc, acc + line_len, 0u);
        const int y0 = ry * fy, y1 = std::min(src.height, y0 + fy);
        for (int y = y0; y < y1; ++y) {
            const uint8_t *__restrict row = src.data + y * src.row_stride;
            if (packed) {
                size_t i = 0;
#if defined(__SSE2__)
                const __m128i zero = _mm_setzero_si128();
                // 16 bytes are widened into four groups of four uint32 values and added to acc.
                for (; i + 16 <= line_len; i += 16) {
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
                    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
                    const __m128i parts[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
                    for (int k = 0; k < 4; ++k) {
                        auto *d = reinterpret_cast<__m128i *>(acc + i + 4 * k);
                        _mm_storeu_si128(d, _mm_add_epi32(_mm_loadu_si128(d), parts[k]));
                    }
                }
#endif
                for (; i < line_len; ++i) acc[i] += row[i];
            } else {
                for (int x = 0; x < src.width; ++x)
                    for (int c = 0; c < ch; ++c)
                        acc[static_cast<size_t>(x) * ch + c] += row[x * src.col_stride + c * src.ch_stride];
            }
        }
        uint8_t *o = &reduced[static_cast<size_t>(ry) * rw * ch];
        // The pixel count of a full block, fx by the block's row count, with its reciprocal
        // computed once per reduced row.
        const uint32_t n_full = static_cast<uint32_t>(fx * (y1 - y0));
        const uint64_t m_full = divider(n_full);
        const uint32_t *a = acc;
        int rx = 0;
        if (ch == 3) {
            // whole blocks of three channels
            const int whole = src.width / fx;
            for (; rx < whole; ++rx, a += static_cast<size_t>(fx) * 3, o += 3) {
                uint32_t s0 = n_full / 2, s1 = n_full / 2, s2 = n_full / 2;
                for (int k = 0; k < fx; ++k) {
                    s0 += a[3 * k];
                    s1 += a[3 * k + 1];
                    s2 += a[3 * k + 2];
                }
                o[0] = static_cast<uint8_t>(divide(s0, n_full, m_full));
                o[1] = static_cast<uint8_t>(divide(s1, n_full, m_full));
                o[2] = static_cast<uint8_t>(divide(s2, n_full, m_full));
            }
        }
        for (; rx < rw; ++rx) {
            // The last block may be narrower: width 1003 with fx 5 leaves 3 columns.
            const int xs = std::min(src.width, (rx + 1) * fx) - rx * fx;
            const uint32_t n = static_cast<uint32_t>(xs * (y1 - y0));
            const uint64_t m = n == n_full ? m_full : divider(n);
            for (int c = 0; c < ch; ++c) {
                uint32_t sum = 0;
                for (int k = 0; k < xs; ++k) sum += a[k * ch + c];
                // Adding n / 2 before dividing rounds to nearest.
                o[c] = static_cast<uint8_t>(divide(sum + n / 2, n, m));
            }
            a += static_cast<size_t>(xs) * ch;
            o += ch;
        }
    }
    // The box is in reduced-image units, the source size over the factor, and may be fractional.
    // 1003 / 5 = 200.6 of the 201 reduced columns, so the partial last column is covered only in
    // part.
    const double box[4] = {0.0, 0.0, static_cast<double>(src.width) / fx,
                           static_cast<double>(src.height) / fy};
    resize_lanczos(hwc_view(reduced.data(), rh, rw, ch), out_w, out_h, out.data(), box);
    return out;
}

bool resample_simd_available() { return cpu_has_avx2(); }

// Returns the previous setting, which a caller can pass back later to restore it.
bool set_resample_simd(bool enabled) { return g_simd.exchange(enabled); }

// Likewise returns the previous setting of the vertical-first order.
bool set_resample_vertical_first(bool enabled) { return g_vertical_first.exchange(enabled); }

}  // namespace ov
