// kx2-ofxhost: a headless OpenFX host for tests and the demo.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/ofxhost/clip_gen.h"
#include "tools/ofxhost/diag.h"
#include "tools/ofxhost/dump.h"
#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/overlay.h"
#include "tools/ofxhost/project_state.h"
#include "tools/ofxhost/session.h"

using namespace ofxhost;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;   // bad arguments or input files
constexpr int kExitPlugin = 2;  // the plug-in refused or failed an action

// Printed as it stands by the help command. parse_args holds the option names and limits
// separately, so a change in one has to be carried into the other by hand.
const char kHelp[] =
    "usage: kx2-ofxhost COMMAND [ARGS] [OPTIONS]\n"
    "\n"
    "A headless OpenFX 1.4 host. It loads NAME.ofx.bundle/Contents/Linux-x86-64/NAME.ofx,\n"
    "sends Load, Describe and DescribeInContext, creates instances, sets parameters,\n"
    "presses buttons and renders frames of an image sequence.\n"
    "\n"
    "commands:\n"
    "  describe BUNDLE        print the effect, clip and parameter descriptors of the\n"
    "                         Filter and General contexts in a stable text form\n"
    "  params BUNDLE          create an instance, apply --set/--press in order, print\n"
    "                         every parameter's state (value, keys, secret, enabled)\n"
    "  render BUNDLE          create an instance, apply --set/--press in order, render\n"
    "                         the frames of --in and write PNG frames to --out\n"
    "  make-clip DIR          write a synthetic clip (a head-like blob moving over a\n"
    "                         background) as frame_NNNN.png (or .exr) into DIR\n"
    "  help                   this text\n"
    "\n"
    "options:\n"
    "  --in PATH              Source frames: a folder of .png/.jpg/.jpeg/.exr (sorted by\n"
    "                         name, frame 0 first) or one image file\n"
    "  --clip NAME=PATH       frames for another input clip\n"
    "  --alpha NAME           deliver clip NAME as one-component Alpha images (its\n"
    "                         frames' alpha, or their red channel when opaque)\n"
    "  --size WxH             project size when there is no --in (default 64x64);\n"
    "                         make-clip: frame size (default 320x240)\n"
    "  --out DIR              render: folder for frame_NNNN.png (created if missing)\n"
    "  --context filter|general   instance context (default: Filter when supported);\n"
    "                         for describe, limits the contexts described\n"
    "  --plugin ID|INDEX      which plug-in of the bundle (default: the first)\n"
    "  --depth 8|16|32        pixel depth offered to the plug-in (default 32)\n"
    "  --rows up|down         row order in memory: up = bottom row first (positive row\n"
    "                         bytes), down = top row first (negative row bytes); default up\n"
    "  --row-padding N        bytes of padding after each row (default 0)\n"
    "  --frames A-B | N       frames to render (default: all)\n"
    "  --pass DIR[,up|down][,pad=N]  render: at this point of the --set/--press\n"
    "                         sequence, render the frames into DIR as well (row order\n"
    "                         and row padding of this pass only; default the host's),\n"
    "                         so later edits and passes share one instance's state\n"
    "  --fps F                frame rate the clips report (default 25)\n"
    "  --render-scale S       proxy render at scale S (0.01..1): images, render window\n"
    "                         and PNGs shrink, canonical sizes stay (default 1)\n"
    "  --render-threads N     render up to N frames at once when the plug-in declares\n"
    "                         itself fully thread safe (default 1)\n"
    "  --render-during-press N  while each --press runs, N other threads render the\n"
    "                         clip's frames over and over, as a viewer keeps rendering\n"
    "                         during a long action (fully thread safe plug-ins only)\n"
    "  --time T               current time for edits and button presses (default 0)\n"
    "  --set ID=VALUE         set a parameter as the user would (then InstanceChanged);\n"
    "                         colours and 2D/3D values are comma-separated, choices take\n"
    "                         an option label or index; NaN and out-of-range are refused\n"
    "  --set ID@T=VALUE       set a key at time T (animating parameters only)\n"
    "  --press ID             press a push button (InstanceChanged, user edited)\n"
    "  --sync                 send SyncPrivateData, as a host does before saving\n"
    "  --no-animated-strings  behave as a host that cannot animate string parameters\n"
    "  --no-nested-changes    do not send InstanceChanged for the plug-in's own edits\n"
    "  --no-decode-ahead      decode input frames only when asked, not ahead of sequential reads\n"
    "  --overlays             report overlay support; an effect's overlay interact is\n"
    "                         created, and render draws it after each frame in an\n"
    "                         offscreen GL context (OSMesa) laid over the PNG\n"
    "  --pen X,Y              (with --overlays) pen down, motion and up at canonical X,Y\n"
    "  --set-file ID=PATH     like --set, the value read from a file\n"
    "  --drag X0,Y0,X1,Y1     (with --overlays, render) after the first frame has rendered,\n"
    "                         pen down at X0,Y0, motion in four steps, pen up at X1,Y1\n"
    "  --cancel-at F          the progress display cancels once progress reaches F\n"
    "  --cancel-at-call N     the progress display cancels at its N-th update (1-based)\n"
    "  --print-progress       print every progress update (call index and fraction)\n"
    "  --answer yes|no        reply to question messages (default yes)\n"
    "  --show-keys            params: also print every key\n"
    "  --dump-params          render: print the instance state after rendering\n"
    "  --hash                 render: add in=HASH out=HASH to each frame line, hashes of\n"
    "                         the pixels handed in and read back out (costs time)\n"
    "  --count N              make-clip: number of frames (default 24)\n"
    "  --format png|exr       make-clip: file format (default png)\n"
    "  --rescan               Load, Describe, Unload, then Load and Describe again on the\n"
    "                         same descriptor before going on, as scanning hosts do\n"
    "  --keep-loaded          do not dlclose the binary at the end\n"
    "  --sessions N           render: load, render and unload N times in one process\n"
    "                         (session k > 1 writes into OUT/session_k)\n"
    "  --load-state FILE      params/render: restore the parameters saved by --save-state\n"
    "                         before the instance is created, as when a project is opened\n"
    "  --save-state FILE      params: save every parameter's value and keys at the end\n"
    "  --verbose              trace every action and suite lookup to stderr\n"
    "\n"
    "Plug-in messages are printed to stdout as 'message TYPE [ID]: TEXT', progress as\n"
    "'progress start/end', each rendered frame as 'frame N -> PATH ...' (with --hash, hashes\n"
    "of the pixels handed in and out). Misuse of the API is reported as 'warning:' on stderr.\n"
    "\n"
    "exit status: 0 success, 1 bad arguments or input, 2 the plug-in refused or failed\n"
    "an action, 3 the process crashed inside the plug-in.\n";

// What the command line asks of the commands below. Settings that steer the host itself, such as
// depth, row order and cancelling, go straight into config() instead.
struct Options {
  std::string command, target;
  std::string in, out, context, plugin;
  std::vector<std::pair<std::string, std::string>> clips;
  // One list rather than one per option, because a press must see the sets typed before it and not
  // those typed after. --set-file also ends up here as 's'.
  std::vector<std::pair<char, std::string>> ops;  // 's' set, 'p' press, 'n' pen, 'y' sync, 'r' render pass,
                                                  // in command-line order
  int first = -1, last = -1;
  int size_w = 64, size_h = 64;
  bool size_given = false;
  int count = 24;
  int render_threads = 1;
  int press_render_threads = 0;  // threads rendering while a button press runs
  int sessions = 1;  // render: load, render, unload this many times
  bool exr = false;
  bool show_keys = false, dump_params = false, keep_loaded = false;
  std::string load_state, save_state;  // project state files
  // No option sets this directly: open_instance hands it to overlay_begin, and the render
  // functions then use it to decide whether to draw and whether threads are allowed.
  bool overlay = false;  // the instance has an overlay interact
  std::vector<std::string> drags;  // --drag, sent after the first rendered frame
  bool hash = false;     // render: print hashes of the pixels handed in and out
};

// Like fail, but adds the hint about the help text and fixes the exit code. Both return the code
// so that a caller can report and leave in one statement.
int usage_error(const std::string &msg) {
  fprintf(stderr, "kx2-ofxhost: error: %s\n(see kx2-ofxhost help)\n", msg.c_str());
  return kExitUsage;
}

int fail(int code, const std::string &msg) {
  fprintf(stderr, "kx2-ofxhost: error: %s\n", msg.c_str());
  return code;
}

// The whole string must be a decimal number: "12" passes, while "", "12x" and "99999999999" do
// not. v is written only on success, so a default survives a failed parse.
bool to_int(const std::string &s, int &v) {
  char *end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // look like a failure here.
  errno = 0;
  long x = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || x < -2147483647L || x > 2147483647L) return false;
  v = static_cast<int>(x);
  return true;
}
// Refuses trailing text, and through isfinite also "nan", "inf" and overflowing input such as
// 1e999. Unlike to_int, it writes v even when it returns false.
bool to_double(const std::string &s, double &v) {
  char *end = nullptr;
  v = strtod(s.c_str(), &end);
  return !s.empty() && !*end && std::isfinite(v);
}

// Splits at the first comma only. In "10,20,30" the second part is "20,30", which to_double
// refuses, so extra values are an error rather than being dropped.
bool pen_at(Session &s, const std::string &text, std::string &err) {
  const size_t comma = text.find(',');
  double x = 0, y = 0;
  if (comma == std::string::npos || !to_double(text.substr(0, comma), x) || !to_double(text.substr(comma + 1), y)) {
    err = "--pen takes X,Y (finite numbers), got '" + text + "'";
    return false;
  }
  return overlay_pen(s, x, y, err);
}

// t is the time the edit happens at; render_frames passes the frame it has just rendered.
bool drag_at(Session &s, const std::string &text, double t, std::string &err) {
  double v[4];
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    // The first three numbers must each end at a comma, and the fourth runs to the end of the
    // text. "1,2,3" therefore fails at the third number for want of a comma, and "1,2,3,4,5" fails
    // at the fourth, which is read as "4,5".
    const size_t end = k < 3 ? text.find(',', at) : text.size();
    if (end == std::string::npos || !to_double(text.substr(at, end - at), v[k])) {
      err = "--drag takes X0,Y0,X1,Y1 (finite numbers), got '" + text + "'";
      return false;
    }
    at = end + 1;
  }
  return overlay_drag(s, t, v[0], v[1], v[2], v[3], err);
}

// One --pass: the folder and the row layout its frames are handed over in.
struct RenderPass {
  std::string dir;
  bool top_down = false;
  int row_padding = 0;
};

// Starts from the host's own row layout, so a pass names only what differs. The text is parsed
// twice: parse_args does it to reject mistakes early and discards the result, and render_pass does
// it again for the values, by which time a --rows or --row-padding typed after the --pass has
// taken effect.
bool parse_pass(const std::string &text, RenderPass &p, std::string &err) {
  p = RenderPass{};
  p.top_down = config().top_down;
  p.row_padding = config().row_padding;
  size_t at = text.find(',');
  p.dir = text.substr(0, at);
  bool ok = !p.dir.empty();
  // at stands on the comma before the next item. "out,down,pad=16" yields the items "down" and
  // "pad=16"; a trailing comma yields an empty item, which is refused. When an item is repeated,
  // the last one wins.
  while (ok && at != std::string::npos) {
    const size_t end = text.find(',', at + 1);
    const std::string item = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (item == "up" || item == "down") {
      p.top_down = item == "down";
    } else if (item.rfind("pad=", 0) == 0) {
      ok = to_int(item.substr(4), p.row_padding) && p.row_padding >= 0 && p.row_padding <= 4096;
    } else {
      ok = false;
    }
    at = end;
  }
  if (!ok) err = "--pass takes DIR[,up|down][,pad=0..4096], got '" + text + "'";
  return ok;
}

// The overlay is ended before finish takes down the rest of the session. Callers come here after a
// failed open_instance as well, so both steps meet sessions that were only partly opened.
void close_session(Session &s, const Options &o) {
  overlay_end(s);
  finish(s, o.keep_loaded);
}

// Reads the arguments from left to right into o and the global config(). Repeating an option that
// holds one value replaces it, while --clip, --alpha, --drag and the operations in ops accumulate.
// Ranges are checked here, but not whether an option has a meaning for the chosen command. After a
// false return both targets may be partly filled.
bool parse_args(int argc, char **argv, Options &o, std::string &err) {
  HostConfig &c = config();
  std::vector<std::string> positional;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    // Takes the next argument as the value and moves k past it, so the loop does not see it again.
    // It is taken even when it begins with a dash, which is what lets "--time -1" work.
    auto value = [&](std::string &v) {
      if (k + 1 >= argc) {
        err = a + " needs a value";
        return false;
      }
      v = argv[++k];
      return true;
    };
    std::string v;
    if (a == "--in") {
      if (!value(o.in)) return false;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
    } else if (a == "--context") {
      if (!value(o.context)) return false;
      // The short names are turned into the OpenFX constants, which are also accepted as typed, so
      // open_instance can compare o.context directly with the names the plug-in reports.
      if (o.context == "filter") o.context = kOfxImageEffectContextFilter;
      else if (o.context == "general") o.context = kOfxImageEffectContextGeneral;
      else if (o.context != kOfxImageEffectContextFilter && o.context != kOfxImageEffectContextGeneral) {
        err = "--context takes filter or general";
        return false;
      }
    } else if (a == "--plugin") {
      if (!value(o.plugin)) return false;
    } else if (a == "--clip") {
      if (!value(v)) return false;
      // Only the first '=' separates name and path, so the path may contain others. An '=' at
      // position 0 would leave the clip without a name and is refused.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        err = "--clip takes NAME=PATH";
        return false;
      }
      o.clips.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--size") {
      if (!value(v)) return false;
      size_t x = v.find('x');
      // With 16384 as the limit on each side, the largest size has exactly the pixel count that
      // the image reader still accepts.
      if (x == std::string::npos || !to_int(v.substr(0, x), o.size_w) || !to_int(v.substr(x + 1), o.size_h) ||
          o.size_w <= 0 || o.size_h <= 0 || o.size_w > 16384 || o.size_h > 16384) {
        err = "--size takes WxH with both in 1..16384, got '" + v + "'";
        return false;
      }
      o.size_given = true;
    } else if (a == "--depth") {
      if (!value(v)) return false;
      if (v == "8") c.depth = Depth::Byte;
      else if (v == "16") c.depth = Depth::Short;
      else if (v == "32") c.depth = Depth::Float;
      else {
        err = "--depth takes 8, 16 or 32";
        return false;
      }
    } else if (a == "--rows") {
      if (!value(v)) return false;
      if (v != "up" && v != "down") {
        err = "--rows takes up or down";
        return false;
      }
      c.top_down = v == "down";
    } else if (a == "--row-padding") {
      if (!value(v)) return false;
      if (!to_int(v, c.row_padding) || c.row_padding < 0 || c.row_padding > 4096) {
        err = "--row-padding takes 0..4096";
        return false;
      }
    } else if (a == "--frames") {
      if (!value(v)) return false;
      size_t dash = v.find('-');
      // A lone number is a count and becomes a range from 0: "5" gives 0..4, while "3-7" is taken
      // as it is. The comma expression runs only after the count has parsed. A count of 0 gives
      // last = -1, which the test below refuses.
      bool ok = dash == std::string::npos ? to_int(v, o.last) && (o.first = 0, o.last -= 1, true)
                                          : to_int(v.substr(0, dash), o.first) && to_int(v.substr(dash + 1), o.last);
      if (!ok || o.first < 0 || o.last < o.first) {
        err = "--frames takes A-B (0 <= A <= B) or a count N >= 1, got '" + v + "'";
        return false;
      }
    } else if (a == "--fps") {
      if (!value(v)) return false;
      if (!to_double(v, c.fps) || c.fps <= 0 || c.fps > 1000) {
        err = "--fps takes a number in (0, 1000]";
        return false;
      }
    } else if (a == "--render-scale") {
      if (!value(v)) return false;
      if (!to_double(v, c.render_scale) || c.render_scale < 0.01 || c.render_scale > 1) {
        err = "--render-scale takes a number in 0.01..1";
        return false;
      }
    } else if (a == "--time") {
      if (!value(v)) return false;
      double t = 0;
      if (!to_double(v, t)) {
        err = "--time takes a finite number";
        return false;
      }
      c.current_time = t;
    } else if (a == "--set") {
      if (!value(v)) return false;
      o.ops.emplace_back('s', v);
    } else if (a == "--set-file") {
      // A value longer than one command-line argument may be, read from a file.
      if (!value(v)) return false;
      const size_t eq = v.find('=');
      std::ifstream f(eq == std::string::npos ? std::string() : v.substr(eq + 1), std::ios::binary);
      if (eq == std::string::npos || !f) {
        err = "--set-file takes ID=PATH of a readable file, got '" + v + "'";
        return false;
      }
      // The extra parentheses around the first iterator keep this from being read as a function
      // declaration.
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // The ID and its '=' are put back in front of the file's text, so from here on it is handled
      // exactly like --set. Line breaks at the end of the file have been removed, but those inside
      // the text remain.
      o.ops.emplace_back('s', v.substr(0, eq + 1) + text);
    } else if (a == "--press") {
      if (!value(v)) return false;
      o.ops.emplace_back('p', v);
    } else if (a == "--sync") {
      o.ops.emplace_back('y', "");
    } else if (a == "--pass") {
      if (!value(v)) return false;
      RenderPass p;
      if (!parse_pass(v, p, err)) return false;
      o.ops.emplace_back('r', v);
    } else if (a == "--pen") {
      if (!value(v)) return false;
      o.ops.emplace_back('n', v);
    } else if (a == "--drag") {
      if (!value(v)) return false;
      o.drags.push_back(v);
    } else if (a == "--cancel-at") {
      if (!value(v)) return false;
      if (!to_double(v, c.cancel_at) || c.cancel_at < 0 || c.cancel_at > 1) {
        err = "--cancel-at takes a fraction in 0..1";
        return false;
      }
    } else if (a == "--cancel-at-call") {
      if (!value(v)) return false;
      double k = 0;
      // The round trip through long refuses fractions: 2.5 becomes 2 and no longer compares equal.
      // The range tests come first so that the cast gets only values a long can hold.
      if (!to_double(v, k) || k < 1 || k > 1e9 || k != static_cast<double>(static_cast<long>(k))) {
        err = "--cancel-at-call takes a whole number >= 1";
        return false;
      }
      c.cancel_at_call = static_cast<long>(k);
    } else if (a == "--print-progress") {
      c.print_progress = true;
    } else if (a == "--answer") {
      if (!value(v)) return false;
      if (v != "yes" && v != "no") {
        err = "--answer takes yes or no";
        return false;
      }
      c.answer_yes = v == "yes";
    } else if (a == "--render-threads") {
      if (!value(v)) return false;
      if (!to_int(v, o.render_threads) || o.render_threads < 1 || o.render_threads > 64) {
        err = "--render-threads takes 1..64";
        return false;
      }
    } else if (a == "--render-during-press") {
      if (!value(v)) return false;
      if (!to_int(v, o.press_render_threads) || o.press_render_threads < 1 || o.press_render_threads > 64) {
        err = "--render-during-press takes 1..64";
        return false;
      }
    } else if (a == "--count") {
      if (!value(v)) return false;
      if (!to_int(v, o.count) || o.count <= 0 || o.count > 10000) {
        err = "--count takes 1..10000";
        return false;
      }
    } else if (a == "--format") {
      if (!value(v)) return false;
      if (v != "png" && v != "exr") {
        err = "--format takes png or exr";
        return false;
      }
      o.exr = v == "exr";
    } else if (a == "--no-animated-strings") {
      c.animate_strings = false;
    } else if (a == "--no-nested-changes") {
      c.nested_changes = false;
    } else if (a == "--no-decode-ahead") {
      c.decode_ahead = false;
    } else if (a == "--alpha") {
      if (!value(v)) return false;
      c.alpha_clips.insert(v);
    } else if (a == "--rescan") {
      c.rescan = true;
    } else if (a == "--overlays") {
      c.overlays = true;
    } else if (a == "--show-keys") {
      o.show_keys = true;
    } else if (a == "--load-state") {
      if (!value(o.load_state)) return false;
    } else if (a == "--save-state") {
      if (!value(o.save_state)) return false;
    } else if (a == "--dump-params") {
      o.dump_params = true;
    } else if (a == "--hash") {
      o.hash = true;
    } else if (a == "--sessions") {
      if (!value(v)) return false;
      if (!to_int(v, o.sessions) || o.sessions < 1 || o.sessions > 100) {
        err = "--sessions takes a count from 1 to 100, got '" + v + "'";
        return false;
      }
    } else if (a == "--keep-loaded") {
      o.keep_loaded = true;
    } else if (a == "--verbose") {
      set_verbose(true);
    } else if (a == "--help" || a == "-h") {
      // Placed in front of the other words, so that "render BUNDLE --help" makes help the command
      // and the argument count is not checked. Parsing still goes on, so a bad option later in the
      // line is reported instead.
      positional.insert(positional.begin(), "help");
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      err = "unknown option " + a;
      return false;
    } else {
      // Words with a single dash, such as "-x", also end up here, because only a double dash marks
      // an unknown option.
      positional.push_back(a);
    }
  }
  if (positional.empty()) {
    err = "no command given";
    return false;
  }
  o.command = positional[0];
  if (o.command == "help") return true;
  if (positional.size() != 2) {
    err = o.command + " takes exactly one " + (o.command == "make-clip" ? "folder" : "bundle") + " argument";
    return false;
  }
  o.target = positional[1];
  return true;
}

// Creates dir and its missing parents. cur grows by one character at a time and mkdir is called at
// each slash and at the end, so "a/b/c" tries "a", "a/b" and "a/b/c".
bool make_dir(const std::string &dir, std::string &err) {
  if (dir.empty()) {
    err = "render needs --out DIR";
    return false;
  }
  std::string cur;
  for (size_t k = 0; k <= dir.size(); ++k) {
    if (k == dir.size() || dir[k] == '/') {
      // A leading slash finds cur still empty and is skipped. A folder that already exists is
      // accepted through EEXIST.
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        err = cur + ": cannot create folder";
        return false;
      }
    }
    if (k < dir.size()) cur += dir[k];
  }
  // EEXIST is also what mkdir gives when a plain file has that name, so the result has to be
  // confirmed as a folder.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = dir + ": not a folder";
    return false;
  }
  return true;
}

// Declared ahead because open_instance runs both as operations, while their bodies rely on
// rendering functions defined further down.
int render_pass(Session &s, const Options &o, const std::string &pass);
int press_while_rendering(Session &s, const Options &o, const std::string &name);

// Loads the bundle, describes it and creates an instance in the chosen context.
int open_instance(Options &o, Session &s, bool need_instance) {
  std::string err;
  // Has to be in place before create_instance runs below, since saved parameters are restored
  // ahead of the instance. Whatever code this function returns, the caller still has to run
  // close_session.
  s.load_state = o.load_state;
  // Inputs are opened before the bundle, so a wrong path ends the run as a usage error before the
  // plug-in is sent its first action.
  if (!o.in.empty() && !add_input(s, kOfxImageEffectSimpleSourceClipName, o.in, err)) return fail(kExitUsage, err);
  for (const auto &c : o.clips) {
    if (!add_input(s, c.first, c.second, err)) return fail(kExitUsage, err);
  }
  // Without an input clip there are no frames to take a size from, so --size or its default
  // supplies the project size.
  if (s.inputs.empty()) {
    s.width = o.size_w;
    s.height = o.size_h;
  }
  if (config().overlays) preload_offscreen_gl();
  if (!open_bundle(o.target, s.bundle, err)) return fail(kExitUsage, err);
  if (!choose_plugin(s.bundle, o.plugin, err)) return fail(kExitUsage, err);
  if (!load_and_describe(s, err)) return fail(kExitPlugin, err);
  std::vector<std::string> wanted;
  // Keeps Filter and General alone, and of these only the one named by --context if there is one.
  // Other contexts of the plug-in are passed over without a message.
  for (const std::string &ctx : plugin_contexts(s)) {
    if (ctx != kOfxImageEffectContextFilter && ctx != kOfxImageEffectContextGeneral) continue;
    if (!o.context.empty() && ctx != o.context) continue;
    wanted.push_back(ctx);
  }
  if (wanted.empty()) {
    return fail(kExitPlugin, "the plug-in supports neither " +
                                 (o.context.empty() ? std::string("the Filter nor the General context") : o.context));
  }
  bool any = false;
  for (const std::string &ctx : wanted) {
    // One context that fails is reported but does not end the run while another succeeds. Only
    // when none could be described is it a plug-in failure, and its messages have been printed by
    // then.
    if (describe_in_context(s, ctx, err)) {
      any = true;
    } else {
      fprintf(stderr, "kx2-ofxhost: error: %s\n", err.c_str());
    }
  }
  if (!any) return kExitPlugin;
  // cmd_describe leaves here and makes its own instances, so --set, --press and the other
  // operations have no effect on it.
  if (!need_instance) return kExitOk;
  // The instance lives in Filter when the plug-in can, else General.
  std::string ctx;
  for (const char *pref : {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}) {
    // The first preferred context that was described with kOfxStatOK or kOfxStatReplyDefault is
    // taken. Once ctx is filled the other one is not considered.
    if (ctx.empty() && s.contexts.count(pref) && s.context_status[pref] != kOfxStatFailed &&
        (s.context_status[pref] == kOfxStatOK || s.context_status[pref] == kOfxStatReplyDefault)) {
      ctx = pref;
    }
  }
  if (ctx.empty()) return fail(kExitPlugin, "no context could be described");
  if (!create_instance(s, ctx, err)) return fail(kExitPlugin, err);
  if (config().overlays && !overlay_begin(s, o.overlay, err)) return fail(kExitPlugin, err);
  // Every operation acts on the same instance, so each sees the state left by those before it, and
  // the first failure ends the run. Passes, and presses with render threads, print their own
  // errors and return an exit code, which is why they skip the shared error handling below.
  for (const auto &op : o.ops) {
    if (op.first == 'r' || (op.first == 'p' && o.press_render_threads > 0)) {
      const int rc = op.first == 'r' ? render_pass(s, o, op.second) : press_while_rendering(s, o, op.second);
      if (rc != kExitOk) return rc;
      continue;
    }
    const bool ok = op.first == 's'   ? user_set(s, op.second, err)
                    : op.first == 'p' ? press(s, op.second, err)
                    : op.first == 'y' ? sync_private_data(s, err)
                                      : pen_at(s, op.second, err);
    // A refused sync counts as the plug-in's failure; a set, press or pen that fails is reported
    // as a bad argument.
    if (!ok) return fail(op.first == 'y' ? kExitPlugin : kExitUsage, err);
  }
  return kExitOk;
}

// Prints the descriptors first, then tries an instance in each described context. A failed context
// sets rc but the loop goes on, so one run shows the result for all of them.
int cmd_describe(Options &o) {
  Session s;
  int rc = open_instance(o, s, false);
  if (rc == kExitOk) dump_descriptors(stdout, s);
  // Each described context must also yield an instance.
  if (rc == kExitOk) {
    for (const auto &kv : s.contexts) {
      std::string err;
      if (!create_instance(s, kv.first, err)) {
        fprintf(stderr, "kx2-ofxhost: error: instance in %s: %s\n", kv.first.c_str(), err.c_str());
        rc = kExitPlugin;
        continue;
      }
      printf("instance %s created\n", kv.first.c_str());
      // The plug-in gets the destroy action while the instance still exists; only then is the
      // object released and the next context's instance created.
      call_action(kOfxActionDestroyInstance, s.instance.get(), nullptr, nullptr);
      s.instance.reset();
    }
  }
  close_session(s, o);
  return rc;
}

// The state is printed before it is saved, so it can be seen even when the file cannot be written.
// Both steps need the live instance and must come before close_session.
int cmd_params(Options &o) {
  Session s;
  int rc = open_instance(o, s, true);
  if (rc == kExitOk) dump_instance(stdout, s, o.show_keys);
  std::string err;
  if (rc == kExitOk && !o.save_state.empty() && !save_project_state(*s.instance, o.save_state, err))
    rc = fail(kExitUsage, err);
  close_session(s, o);
  return rc;
}

// Renders frame f and writes its PNG; `line` is the report printed for it.
// The output buffer and the PNG's pixels are kept per thread from frame to
// frame: the host's own work per frame stays well below the plug-in's.
int render_one(Session &s, const Options &o, const std::string &dir, int f, std::string &line) {
  std::string err, note;
  thread_local PixelBuffer out;
  thread_local std::vector<uint8_t> png;
  // A frame that cannot be read is bad input, reported before the plug-in sees it.
  FrameSource *src = s.inputs[kOfxImageEffectSimpleSourceClipName].get();
  std::shared_ptr<const FloatImage> in;
  // in stays null when there is no Source clip. The frame is rendered all the same, and --hash
  // then reports 0 for its input.
  if (src && !src->frame(f, in, err)) return fail(kExitUsage, err);
  if (!render_frame(s, f, out, note, err)) return fail(kExitPlugin, "frame " + std::to_string(f) + ": " + err);
  // Stays -1 unless an overlay is drawn, and the report below leaves out the overlay field while
  // it is negative.
  int covered = -1;
  // The overlay is drawn on a float copy. out keeps the plug-in's own pixels, so the output hash
  // below describes the render without the overlay, although the PNG shows it.
  if (o.overlay) {
    FloatImage img;
    to_float(out, img);
    if (!overlay_draw(s, f, img, covered, err)) return fail(kExitPlugin, "frame " + std::to_string(f) + ": " + err);
    to_rgba8(img, png);
  } else {
    to_rgba8(out, png);
  }
  char name[64];
  // Pads to at least four digits, so frame 7 becomes frame_0007.png and the names sort in frame
  // order up to 9999.
  snprintf(name, sizeof name, "/frame_%04d.png", f);
  const std::string path = dir + name;
  // A PNG that cannot be written is put down to the --out argument rather than to the plug-in,
  // hence the usage code.
  if (!write_png_rgba8(path, out.width, out.height, png.data(), err)) return fail(kExitUsage, err);
  char hashes[64] = "";
  if (o.hash) {
    uint64_t in_hash = 0;
    if (in) {
      FloatImage seen;
      // The source is brought to the output's size and hashed at the output's depth, so under a
      // render scale or at 8 bits the input hash describes the picture at the render's size, not
      // as the file stores it.
      resample(*in, out.width, out.height, seen);
      in_hash = float_image_hash_at_depth(seen, out.depth);
    }
    // The two fields take 4 + 16 and 5 + 16 characters, 41 in all, which fits the buffer with its
    // terminator.
    snprintf(hashes, sizeof hashes, " in=%016" PRIx64 " out=%016" PRIx64, in_hash, pixel_hash(out));
  }
  char text[1024];
  // snprintf cuts the report at 1023 characters. A very long path shortens this line only; the
  // file has already been written under its full name.
  snprintf(text, sizeof text, "frame %d -> %s depth=%d rows=%s%s%s%s%s", f, path.c_str(), depth_bytes(out.depth) * 8,
           out.top_down ? "down" : "up", hashes, note.empty() ? "" : " ", note.c_str(),
           covered >= 0 ? (" overlay=" + std::to_string(covered)).c_str() : "");
  // Set on success alone. render_parallel takes an empty line to mean that the frame has nothing
  // to report.
  line = text;
  return kExitOk;
}

// Renders frames on several threads at once, as hosts do with fully safe effects;
// reports are printed in frame order once all are done.
int render_parallel(Session &s, const Options &o, const std::string &dir, int first, int last, int threads) {
  // Both ends are included, so frames 3 to 7 make 5. lines and codes have one slot per frame and
  // each frame goes to one worker, so the workers write to separate elements and need no lock.
  const int n = last - first + 1;
  std::vector<std::string> lines(static_cast<size_t>(n));
  std::vector<int> codes(static_cast<size_t>(n), kExitOk);
  std::atomic<int> next{first};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int k = 0; k < std::min(threads, n); ++k) {
    pool.emplace_back([&] {
      // Each next++ hands out a frame no other worker gets, so a worker with quick frames simply
      // takes more of them.
      for (int f = next++; f <= last && !stop; f = next++) {
        codes[static_cast<size_t>(f - first)] = render_one(s, o, dir, f, lines[static_cast<size_t>(f - first)]);
        // Keeps workers from starting further frames. Those already under way run to their end and
        // are still reported.
        if (codes[static_cast<size_t>(f - first)] != kExitOk) stop = true;
      }
    });
  }
  for (auto &t : pool) t.join();
  int rc = kExitOk;
  // Frames that were not started keep an empty line and kExitOk and are passed over. The code
  // returned is that of the lowest failing frame, whichever thread failed first.
  for (int k = 0; k < n; ++k) {
    if (!lines[static_cast<size_t>(k)].empty()) printf("%s\n", lines[static_cast<size_t>(k)].c_str());
    if (rc == kExitOk) rc = codes[static_cast<size_t>(k)];
  }
  fflush(stdout);
  return rc;
}

// Presses a button while --render-during-press threads render the clip's
// frames over and over, as an interactive host keeps rendering its viewer on
// other threads during a long action; each thread stops after the render it is
// in when the press returns. Renders need a fully thread-safe plug-in and
// frames to read; otherwise the press runs alone.
int press_while_rendering(Session &s, const Options &o, const std::string &name) {
  const int threads = o.press_render_threads;
  const std::string safety = get_string(*s.instance->props, kOfxImageEffectPluginRenderThreadSafety);
  std::string err;
  if (safety != kOfxImageEffectRenderFullySafe || s.inputs.empty() || o.overlay) {
    printf("note: no renders during '%s' (%s)\n", name.c_str(),
           s.inputs.empty() ? "no --in frames"
           : o.overlay      ? "overlays draw in one GL context"
                            : ("the plug-in is " + safety).c_str());
    // The button is pressed even when no renders can accompany it, so the operations that follow
    // find the same edit made.
    return press(s, name, err) ? kExitOk : fail(kExitUsage, err);
  }
  std::atomic<bool> returned{false};
  std::atomic<int> during{0};  // renders begun before the press returned
  std::vector<std::string> errors(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      PixelBuffer out;
      std::string note, e;
      // Starting at k and stepping by the number of threads spreads the workers over the clip.
      // With 2 threads and 5 frames, thread 0 renders 0, 2, 4, 1, 3 and then 0 again.
      for (int f = k % s.duration; !returned; f = (f + threads) % s.duration) {
        // Counted before the render rather than after it, so that a thread whose first render
        // fails has still been counted and the wait below can end.
        ++during;
        if (!render_frame(s, f, out, note, e)) {
          errors[static_cast<size_t>(k)] = "render of frame " + std::to_string(f) + " during '" + name + "': " + e;
          return;
        }
      }
    });
  }
  // Every thread is inside its first render before the press is sent.
  while (during.load() < threads) std::this_thread::yield();
  // The result is only noted here. Returning before the joins would destroy running threads, which
  // terminates the program, and they still use this function's locals.
  const bool ok = press(s, name, err);
  returned = true;
  for (auto &t : pool) t.join();
  printf("rendered %d frame(s) on %d thread(s) while '%s' ran\n", during.load(), threads, name.c_str());
  fflush(stdout);
  // A failed press is reported ahead of render errors. Of those, the one from the lowest-numbered
  // thread is printed and the rest are dropped.
  if (!ok) return fail(kExitUsage, err);
  for (const std::string &e : errors)
    if (!e.empty()) return fail(kExitPlugin, e);
  return kExitOk;
}

// The frames of --frames (all by default) into dir, one sequence; with_drags:
// the --drag edits follow the first frame.
int render_frames(Session &s, const Options &o, const std::string &dir, bool with_drags) {
  std::string err;
  if (!make_dir(dir, err)) return fail(kExitUsage, err);
  // -1 means that --frames was not given, so the range runs from 0 to the end of the clip. A given
  // range can be checked only now, because the clip's length was not known while the arguments
  // were parsed.
  int first = o.first < 0 ? 0 : o.first;
  int last = o.last < 0 ? s.duration - 1 : o.last;
  if (last >= s.duration) return fail(kExitUsage, "--frames goes past the last frame (" + std::to_string(s.duration - 1) + ")");
  int threads = o.render_threads;
  const std::string safety = get_string(*s.instance->props, kOfxImageEffectPluginRenderThreadSafety);
  // Threads are used only when the instance reports itself fully safe and no overlay is drawn.
  // Otherwise the run goes on with one thread and a note instead of failing.
  if (threads > 1 && (safety != kOfxImageEffectRenderFullySafe || o.overlay)) {
    printf("note: rendering one frame at a time (%s)\n",
           o.overlay ? "overlays draw in one GL context" : ("the plug-in is " + safety).c_str());
    threads = 1;
  }
  if (!begin_sequence(s, first, last, err)) return fail(kExitPlugin, err);
  int rc = kExitOk;
  if (threads > 1) {
    rc = render_parallel(s, o, dir, first, last, threads);
  } else {
    // --drag edits are sent only on this path. An instance with an overlay is always brought here,
    // because the test above sets threads to 1 for it.
    for (int f = first; f <= last && rc == kExitOk; ++f) {
      std::string line;
      rc = render_one(s, o, dir, f, line);
      if (rc == kExitOk) {
        printf("%s\n", line.c_str());
        fflush(stdout);
      }
      // Runs in the pass of the loop that rendered the first frame, so that frame shows the state
      // before the drags and the later ones the state after them. Several drags are sent in the
      // order typed, and the first failure ends the render.
      for (size_t k = 0; with_drags && f == first && rc == kExitOk && k < o.drags.size(); ++k)
        if (!drag_at(s, o.drags[k], f, err)) rc = fail(kExitUsage, err);
    }
  }
  if (rc == kExitOk && !end_sequence(s, first, last, err)) rc = fail(kExitPlugin, err);
  if (rc == kExitOk) printf("rendered %d frame(s) into %s\n", last - first + 1, dir.c_str());
  return rc;
}

// One --pass: the frames in its own row layout; the host's comes back after.
int render_pass(Session &s, const Options &o, const std::string &text) {
  RenderPass p;
  std::string err;
  if (!parse_pass(text, p, err)) return usage_error(err);
  if (o.in.empty()) return usage_error("--pass needs --in PATH (a folder of frames or one image)");
  HostConfig &c = config();
  // The row layout is global, so the pass puts its own into config() and restores the host's
  // afterwards. render_frames reports failure through rc and joins its threads before returning,
  // so the restore is reached and no render of this pass sees it. An early return added in between
  // would leave the pass's layout in force.
  const bool top_down = c.top_down;
  const int padding = c.row_padding;
  c.top_down = p.top_down;
  c.row_padding = p.row_padding;
  // false keeps --drag out of passes; drags belong to the main render that follows.
  const int rc = render_frames(s, o, p.dir, false);
  c.top_down = top_down;
  c.row_padding = padding;
  return rc;
}


// One load of the binary: open an instance, render, close.
int render_session(Options &o) {
  std::string err;
  // Made before the bundle is loaded, so an unusable --out fails without running the plug-in.
  if (!make_dir(o.out, err)) return fail(kExitUsage, err);
  Session s;
  int rc = open_instance(o, s, true);
  // Any --pass renders have already run inside open_instance, so their files may exist even when
  // this fails.
  if (rc != kExitOk) {
    close_session(s, o);
    return rc;
  }
  rc = render_frames(s, o, o.out, true);
  // Not tied to rc: the parameters are printed after a failed render too.
  if (o.dump_params) dump_instance(stdout, s, o.show_keys);
  close_session(s, o);
  return rc;
}

// Each session loads the binary, renders and unloads it (dlclose unless
// --keep-loaded); session k > 1 writes into OUT/session_k.
int cmd_render(Options &o) {
  if (o.out.empty()) return usage_error("render needs --out DIR");
  if (o.in.empty()) return usage_error("render needs --in PATH (a folder of frames or one image)");
  const std::string out = o.out;
  int rc = kExitOk;
  // Stops at the first session that fails and returns its code.
  for (int k = 1; k <= o.sessions && rc == kExitOk; ++k) {
    std::string err;
    if (k > 1 && !make_dir(out, err)) return fail(kExitUsage, err);
    // render_session reads its folder from o.out, so that field is changed for each session and
    // put back after the loop. With --out r and three sessions the folders are r, r/session_2 and
    // r/session_3. The folder of a --pass does not change, so each session writes its frames there
    // again.
    o.out = k == 1 ? out : out + "/session_" + std::to_string(k);
    rc = render_session(o);
  }
  o.out = out;
  return rc;
}

// Works without a session or a plug-in. size_given tells a typed --size 64x64 from the untouched
// default, which this command replaces by 320x240.
int cmd_make_clip(const Options &o) {
  std::string err;
  if (!make_dir(o.target, err)) return fail(kExitUsage, err);
  const int w = o.size_given ? o.size_w : 320;
  const int h = o.size_given ? o.size_h : 240;
  if (!write_synthetic_clip(o.target, w, h, o.count, o.exr, err)) return fail(kExitUsage, err);
  printf("wrote %d frame(s) of %dx%d into %s\n", o.count, w, h, o.target.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  // Comes first so that it is in place before the plug-in's code is loaded.
  install_crash_report();
  // Frame-sized blocks (33 MB at 1920x1080 float) are otherwise mapped fresh
  // and faulted in page by page on every frame; kept in the heap, a freed
  // frame's memory serves the next one.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  // Lets up to 1 GiB of free memory stay at the top of the heap before malloc returns it to the
  // system.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  Options o;
  std::string err;
  if (!parse_args(argc, argv, o, err)) return usage_error(err);
  if (o.command == "help") {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (o.command == "describe") return cmd_describe(o);
  if (o.command == "params") return cmd_params(o);
  if (o.command == "render") return cmd_render(o);
  if (o.command == "make-clip") return cmd_make_clip(o);
  // The command's name is checked only here, so a bad option or a missing argument is reported
  // before an unknown command.
  return usage_error("unknown command '" + o.command + "'");
}
