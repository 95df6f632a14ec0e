/*
 * Reads segmentation planes through a crop box and draws the debug overlay into float images. The
 * plane functions take a pixel centre, express it as a fraction of the crop box and look up the
 * cell at that fraction; positions outside the box count as neither skin nor hair. The overlay
 * functions reduce lines and markers to single-pixel writes that ignore coordinates outside the
 * image, so callers may pass points that lie off it. Nothing is kept between calls.
 */
#include "zerirora/zerirora_render_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "src/text_draw.h"
#include "zerirora/zerirora_masks.h"

namespace kx2 {
namespace {

// Requires more than one pixel in each direction, which keeps the divisions by the box size well
// defined. A null box or NaN corners also fail.
bool crop_usable(const float* c) { return c && c[2] - c[0] > 1.0f && c[3] - c[1] > 1.0f; }

// Catches a product that rounds up to n, which would otherwise index one cell past the row. n must
// be at least 1.
int clamp_cell(double v, int n) { return std::min(std::max(static_cast<int>(v), 0), n - 1); }

// Mixes the colour over the pixel with opacity o and moves alpha toward 1 by the same share: alpha
// 0 with o = 0.6 becomes 0.6.
void blend(hostweave::ImageBuf& img, int x, int y, float r, float g, float b, float o) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    hostweave::Pixel& p = img.at(x, y);
    p.r = (1 - o) * p.r + o * r;
    p.g = (1 - o) * p.g + o * g;
    p.b = (1 - o) * p.b + o * b;
    p.a = p.a * (1 - o) + o;
}

// Unlike blend, replaces the pixel outright and makes it opaque.
void put(hostweave::ImageBuf& img, int x, int y, float r, float g, float b) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    img.at(x, y) = hostweave::Pixel{r, g, b, 1.0f};
}

// Samples are bounded by the image: a segment is clipped to a margin around
// it before stepping, so huge finite end points cannot make the loop long.
// y is counted from the top; rows_up writes each pixel to its mirrored row, so
// a line over a bottom-up image is the exact mirror of the same line top-down.
void line(hostweave::ImageBuf& img, float x0, float y0, float x1, float y1, float r, float g, float b, float o,
          bool rows_up = false) {
    // Non-finite values would survive the clipping and reach the integer casts below, where the
    // conversion is undefined.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    if (!img.usable()) return;
    double ax = x0, ay = y0, bx = x1, by = y1;
    // Liang-Barsky clip against the image grown by two pixels.
    const double lo_x = -2, lo_y = -2, hi_x = img.width + 2.0, hi_y = img.height + 2.0;
    // t0 and t1 bound the part of the segment that is kept. Edges being entered (p < 0) raise t0,
    // edges being left lower t1, and t0 > t1 means that nothing remains.
    double t0 = 0, t1 = 1;
    const double dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - lo_x, hi_x - ax, ay - lo_y, hi_y - ay};
    for (int i = 0; i < 4; ++i) {
        // The segment runs parallel to this edge: it is either wholly outside or not limited by
        // it, and dividing by p would be invalid.
        if (p[i] == 0) {
            if (q[i] < 0) return;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
    }
    if (t0 > t1) return;
    if (t0 > 0 || t1 < 1) {
        // The end point is computed first because both formulas need the original start. On a 100
        // pixel wide image, a horizontal line from x = -1000 to 1000 becomes -2 to 102, so 104
        // steps instead of 2000.
        bx = ax + t1 * dx;
        by = ay + t1 * dy;
        ax = ax + t0 * dx;
        ay = ay + t0 * dy;
    }
    // One step per pixel along the longer axis. The minimum of 1 keeps the division by n valid for
    // a zero-length line.
    const int n = std::max(1, static_cast<int>(std::max(std::fabs(bx - ax), std::fabs(by - ay))));
    int last_x = 0, last_y = 0;
    for (int k = 0; k <= n; ++k) {
        const int x = static_cast<int>(ax + k * (bx - ax) / n + 0.5);
        const int y = static_cast<int>(ay + k * (by - ay) / n + 0.5);
        // A zero-length line samples one pixel twice; blend it once.
        if (k > 0 && x == last_x && y == last_y) continue;
        last_x = x;
        last_y = y;
        if (o > 0) {
            // The right and lower neighbours get 60 % of the opacity to thicken the stroke. The
            // row is mirrored after adding 1, so "lower" keeps its top-down meaning in a bottom-up
            // image. In a line drawn left to right, a pixel first gets 0.6 * o and then o.
            const auto row = [&](int v) { return rows_up ? img.height - 1 - v : v; };
            blend(img, x, row(y), r, g, b, o);
            blend(img, x + 1, row(y), r, g, b, 0.6f * o);
            blend(img, x, row(y + 1), r, g, b, 0.6f * o);
        }
    }
}

}  // namespace

// Copies alpha from src and writes 1 or 0 to all three colour channels. Pixels outside the crop
// stay zero, alpha included. On invalid input it returns false and leaves out untouched. src must
// not point into out, which is cleared before src is read.
bool build_zerirora_skin_argb(const uint8_t* plane, int pw, int ph, const float* crop, const float* src,
                              size_t src_count, int w, int h, std::vector<float>& out) {
    if (pw <= 0 || ph <= 0 || w <= 0 || h <= 0 || !plane || !src || !crop_usable(crop) ||
        src_count != static_cast<size_t>(w) * h * 4)
        return false;
    out.assign(src_count, 0.0f);
    for (int i = 0; i < h; ++i) {
        const double v = (i + 0.5 - crop[1]) / (crop[3] - crop[1]);
        if (v < 0 || v >= 1) continue;
        const int row = clamp_cell(v * ph, ph);
        for (int j = 0; j < w; ++j) {
            // With a crop from x = 100 to 300 and 50 columns, pixel 150 gives u = 50.5 / 200 =
            // 0.2525 and lands in column 12.
            const double u = (j + 0.5 - crop[0]) / (crop[2] - crop[0]);
            if (u < 0 || u >= 1) continue;
            const float s = plane[static_cast<size_t>(row) * pw + clamp_cell(u * pw, pw)] == 1 ? 1.0f : 0.0f;
            float* o = &out[(static_cast<size_t>(i) * w + j) * 4];
            o[0] = src[(static_cast<size_t>(i) * w + j) * 4];
            o[1] = o[2] = o[3] = s;
        }
    }
    return true;
}

// Erodes a separate hair mask, so the other classes do not take part, and then clears to 0 the
// hair cells that the mask lost. Cells of other classes keep their value. Fewer than one pass, or
// a plane smaller than w x h, changes nothing.
void choke_occseg_hair(std::vector<uint8_t>& plane, int w, int h, int passes) {
    if (w < 1 || h < 1 || passes < 1 || plane.size() < static_cast<size_t>(w) * h) return;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint8_t> hair(n);
    for (size_t i = 0; i < n; ++i) hair[i] = plane[i] == 2;
    for (int p = 0; p < passes; ++p) erode_open_border(hair, w, h);
    for (size_t i = 0; i < n; ++i)
        if (plane[i] == 2 && !hair[i]) plane[i] = 0;
}

bool occseg_plate_is_hair(const uint8_t* plane, int pw, int ph, const float* crop, int sw, int sh, float x, float y,
                          int plate_w, int plate_h) {
    if (!plane || pw <= 0 || ph <= 0 || !crop_usable(crop)) return false;
    // Two mappings in a row: plate position to source frame, then source frame to crop fraction.
    // Plate x = 960 of 1920 with a 960 wide source gives xs = 480.
    const double xs = static_cast<double>(x) * sw / std::max(1, plate_w);
    const double ys = static_cast<double>(y) * sh / std::max(1, plate_h);
    const double u = (xs + 0.5 - crop[0]) / (crop[2] - crop[0]);
    const double v = (ys + 0.5 - crop[1]) / (crop[3] - crop[1]);
    // The negated form also turns NaN positions into "not hair".
    if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) return false;
    return plane[static_cast<size_t>(clamp_cell(v * ph, ph)) * pw + clamp_cell(u * pw, pw)] == 2;
}

std::string zerirora_banner_text(const ZeriroraViz& viz) {
    if (viz.state == 2) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "ZERIRORA ON  F %d/%d  MAX %.2f  CHIN DY %+.2f n=%d", viz.frame,
                      viz.frame_count, viz.max_offset, viz.chin_dy, viz.chin_count);
        return buf;
    }
    // Any state other than 1 or 2 reads as unchecked.
    return viz.state == 1 ? "ZERIRORA OFF (NO FOLD)" : "ZERIRORA OFF (ENABLE UNCHECKED)";
}

void draw_zerirora_banner(hostweave::ImageBuf& img, const ZeriroraViz& viz, bool rows_up) {
    hostweave::textdraw::draw_banner(img, zerirora_banner_text(viz).c_str(), rows_up);
}

void draw_zerirora_sticks(hostweave::ImageBuf& img, const float* start, const float* end, int count, int stride,
                          const float* weights) {
    if (!start || !end || count <= 0) return;
    // A stride of zero or less would keep the loop from advancing.
    if (stride < 2) stride = 1;
    for (int i = 0; i < count; i += stride) {
        // Points weighted above 0.25 get their own colour and a larger end dot, 13 pixels instead
        // of 5. Without weights all are drawn alike.
        const bool chin = weights && weights[i] > 0.25f;
        const float r = chin ? 1.0f : 0.15f, g = chin ? 0.2f : 0.95f, b = chin ? 0.85f : 1.0f;
        line(img, start[2 * i], start[2 * i + 1], end[2 * i], end[2 * i + 1], r, g, b, 0.95f);
        const float ex = end[2 * i], ey = end[2 * i + 1];
        // Keeps the casts to int within range; the line call above does its own clipping.
        if (!std::isfinite(ex) || !std::isfinite(ey) || std::fabs(ex) > 1e9f || std::fabs(ey) > 1e9f) continue;
        const int cx = static_cast<int>(ex + 0.5f), cy = static_cast<int>(ey + 0.5f), rad = chin ? 2 : 1;
        for (int dy = -rad; dy <= rad; ++dy)
            for (int dx = -rad; dx <= rad; ++dx)
                if (dx * dx + dy * dy <= rad * rad) put(img, cx + dx, cy + dy, r, g, b);
    }
}

void draw_zerirora_tracks(hostweave::ImageBuf& img, const float* birth, const float* pos, int n, int frame,
                          int side, bool rows_up) {
    if (frame < 0 || !birth || !pos || n <= 0 || side < 2 || img.width < 2 || img.height < 2) return;
    // Maps the first and last texel onto the first and last pixel. For a 1024 atlas on a 512 wide
    // image, texel 1023 lands on 511.
    const float sx = static_cast<float>(img.width - 1) / (side - 1), sy = static_cast<float>(img.height - 1) / (side - 1);
    // Integer division thins out large sets: 2000 tracks draw every second one, while 1599 still
    // draw them all.
    const int every = std::max(1, n / 800);
    for (int j = 0; j < n; j += every) {
        const float bu = birth[2 * j], bv = birth[2 * j + 1];
        // pos holds offsets from the birth, frame-major. Only negative frames are refused above,
        // so the caller must supply at least (frame + 1) * n pairs.
        const size_t k = (static_cast<size_t>(frame) * n + j) * 2;
        const float pu = bu + pos[k], pv = bv + pos[k + 1];
        // Atlas rows (top first) to image rows.
        const float bx = bu * sx, by = bv * sy, px = pu * sx, py = pv * sy;
        line(img, bx, by, px, py, 1.0f, 0.85f, 0.15f, 0.85f, rows_up);
        const int plus[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        const auto mark = [&](float x, float y) {
            return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1e9f && std::fabs(y) < 1e9f;
        };
        const auto irow = [&](float y) { return rows_up ? img.height - 1 - static_cast<int>(y) : static_cast<int>(y); };
        if (mark(bx, by))
            for (auto& d : plus) blend(img, static_cast<int>(bx) + d[0], irow(by) + d[1], 0.2f, 0.9f, 1.0f, 0.9f);
        // Drawn after the birth mark, so the current position stays on top where the two overlap.
        if (mark(px, py))
            for (auto& d : plus) put(img, static_cast<int>(px) + d[0], irow(py) + d[1], 1.0f, 0.85f, 0.1f);
    }
}

}  // namespace kx2
