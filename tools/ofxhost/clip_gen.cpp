/*
 * Draws a simple animated head-and-shoulders clip from formulas and saves it as numbered EXR or
 * PNG frames. write_synthetic_clip checks the limits, creates the folder, then has synth_frame
 * paint each image before handing it to the matching writer. A frame depends only on its size,
 * index and count, so frames can be made in any order and come out the same on repeated runs.
 */
#include "tools/ofxhost/clip_gen.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "tools/ofxhost/image_io.h"

namespace ofxhost {
namespace {

// Turns a distance into coverage over a band soft wide, centred on the edge. With soft 2, d = -1
// gives 1, d = 0 gives 0.5 and d = 1 gives 0.
float smooth_edge(float d, float soft) { return std::fmin(1.f, std::fmax(0.f, 0.5f - d / soft)); }

// Mixes the colour in by weight a and leaves px[3] alone, so the frame stays opaque.
void blend(float *px, float r, float g, float b, float a) {
  px[0] = px[0] * (1 - a) + r * a;
  px[1] = px[1] * (1 - a) + g * a;
  px[2] = px[2] * (1 - a) + b * a;
}

// Signed distance-like value of an ellipse: <0 inside.
float ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  // Exact only for circles; otherwise the smaller radius sets the scale. With radii 10 and 20, a
  // point 30 along the longer axis gives (1.5 - 1) * 10 = 5, though it lies 10 outside.
  const float dx = (x - cx) / rx, dy = (y - cy) / ry;
  return (std::sqrt(dx * dx + dy * dy) - 1.f) * std::fmin(rx, ry);
}

}  // namespace

void synth_frame(int w, int h, int index, int count, FloatImage &out) {
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 1.f);
  // Runs from 0 on the first frame to 1 on the last; a single frame gets 0, which avoids dividing
  // by zero.
  const float phase = count > 1 ? float(index) / float(count - 1) : 0.f;
  const float s = std::fmin(w, h);
  const float cx = w * (0.3f + 0.4f * phase);
  const float cy = h * (0.5f + 0.05f * std::sin(phase * 6.2831853f));
  const float turn = 0.15f * std::sin(phase * 3.14159265f * 2.f);  // slight head turn
  const float rx = 0.16f * s, ry = 0.21f * s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float *px = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Sampling at pixel centres keeps the shapes from sitting half a pixel off.
      const float fx = float(x) + 0.5f, fy = float(y) + 0.5f;
      // Background: a cool vertical gradient with a faint texture.
      const float v = fy / h;
      px[0] = 0.18f + 0.10f * v + 0.02f * std::sin(fx * 0.21f);
      px[1] = 0.22f + 0.12f * v;
      px[2] = 0.32f + 0.15f * v + 0.02f * std::cos(fy * 0.17f);
      px[3] = 1.f;
      // Neck and shoulders.
      blend(px, 0.20f, 0.24f, 0.45f, smooth_edge(ellipse(fx, fy, cx, cy + ry * 2.3f, rx * 2.4f, ry * 1.1f), 2.f));
      blend(px, 0.80f, 0.60f, 0.50f, smooth_edge(ellipse(fx, fy, cx, cy + ry * 1.05f, rx * 0.45f, ry * 0.5f), 2.f));
      // Hair, head, eyes, nose and mouth.
      blend(px, 0.25f, 0.16f, 0.10f, smooth_edge(ellipse(fx, fy, cx, cy - ry * 0.15f, rx * 1.06f, ry * 0.98f), 2.f));
      // Painted after the larger hair ellipse, so hair remains visible only around the rim; the
      // features have to follow for the same reason.
      blend(px, 0.90f, 0.70f, 0.58f, smooth_edge(ellipse(fx, fy, cx, cy + ry * 0.06f, rx, ry * 0.9f), 2.f));
      const float ex = rx * 0.38f, ey = cy - ry * 0.1f, shift = turn * rx;
      for (float side : {-1.f, 1.f}) {
        blend(px, 0.97f, 0.97f, 0.95f, smooth_edge(ellipse(fx, fy, cx + side * ex + shift, ey, rx * 0.16f, ry * 0.07f), 1.5f));
        // The pupils move 1.3 times the shift of the eye whites and the nose 1.5 times, which
        // makes the sideways slide read as a turn.
        blend(px, 0.15f, 0.10f, 0.08f, smooth_edge(ellipse(fx, fy, cx + side * ex + shift * 1.3f, ey, rx * 0.07f, ry * 0.06f), 1.5f));
      }
      blend(px, 0.82f, 0.58f, 0.48f, smooth_edge(ellipse(fx, fy, cx + shift * 1.5f, cy + ry * 0.15f, rx * 0.09f, ry * 0.16f), 1.5f));
      // 12.566 is about 4 pi, so the mouth opens four times per clip, its half-height going from
      // 0.05 to 0.09 of ry.
      const float open = 0.05f + 0.04f * std::fabs(std::sin(phase * 12.566f));
      blend(px, 0.55f, 0.18f, 0.20f, smooth_edge(ellipse(fx, fy, cx + shift, cy + ry * 0.45f, rx * 0.32f, ry * open), 1.5f));
    }
  }
}

bool write_synthetic_clip(const std::string &dir, int width, int height, int count, bool exr, std::string &err) {
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    err = "clip size " + std::to_string(width) + "x" + std::to_string(height) + " is outside 1..8192";
    return false;
  }
  // With at most 10000 frames the last index is 9999, which still fits the four digits of the file
  // name and keeps names in frame order.
  if (count <= 0 || count > 10000) {
    err = "frame count " + std::to_string(count) + " is outside 1..10000";
    return false;
  }
  // A path that already exists is accepted, but missing parent folders are not created.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err = dir + ": cannot create folder";
    return false;
  }
  for (int k = 0; k < count; ++k) {
    FloatImage img;
    synth_frame(width, height, k, count, img);
    char name[64];
    snprintf(name, sizeof name, "/frame_%04d.%s", k, exr ? "exr" : "png");
    const std::string path = dir + name;
    // The first failed write ends the clip with the writer's err; frames already saved stay on
    // disk.
    if (!(exr ? write_exr(path, img, err) : write_png(path, img, err))) return false;
  }
  return true;
}

}  // namespace ofxhost
