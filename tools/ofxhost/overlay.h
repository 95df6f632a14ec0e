// The effect's overlay interact: created beside the instance when the host
// reports overlay support, fed pen events, and drawn after each render into an
// offscreen OpenGL context (OSMesa) whose pixels are laid over the frame.
#pragma once

#include <string>

#include "tools/ofxhost/session.h"

namespace ofxhost {

// Makes Mesa's offscreen GL the one a plug-in binds to; call before the bundle is opened.
void preload_offscreen_gl();

// Describe + CreateInstance on the interact; false with a message when the
// plug-in refuses. `present` is false when the effect has no overlay.
bool overlay_begin(Session &s, bool &present, std::string &err);
// PenDown, PenMotion and PenUp at a canonical position.
bool overlay_pen(Session &s, double x, double y, std::string &err);
// At time t: PenDown at (x0, y0), PenMotion in four steps to (x1, y1), PenUp there.
bool overlay_drag(Session &s, double t, double x0, double y0, double x1, double y1, std::string &err);
// Sends Draw for time t and lays what was drawn over `frame`; `covered` counts
// the pixels the overlay touched.
bool overlay_draw(Session &s, double t, FloatImage &frame, int &covered, std::string &err);
void overlay_end(Session &s);

}  // namespace ofxhost
