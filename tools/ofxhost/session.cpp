/*
 * Drives one OpenFX image effect from its bundle on disk to rendered frames, playing the host's
 * part of the action protocol. The order is open_bundle, choose_plugin, load_and_describe,
 * describe_in_context, create_instance, then edits and a begin_sequence, render_frame,
 * end_sequence run, and at last finish; inputs must be added before create_instance, which binds
 * them to clips. A Session carries the descriptors, instance, inputs and project size from step to
 * step, while g_plugin names the plug-in that call_action talks to. Actions pass through
 * call_action, which turns escaped exceptions into statuses and cleans up images left unreleased.
 * Steps that can stop a run return false with a message in err.
 */
#include "tools/ofxhost/session.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "tools/ofxhost/project_state.h"
#include "tools/ofxhost/diag.h"
#include "tools/ofxhost/image_io.h"

namespace ofxhost {
namespace {

// Set by choose_plugin and cleared by close_bundle. While it is null, call_action answers
// kOfxStatErrBadHandle without entering plug-in code. There is one per process, so choosing a
// second plug-in redirects the actions of the first one's session too.
OfxPlugin *g_plugin = nullptr;
// How many call_action frames are on this thread's stack. An action can cause another one, and the
// check for leaked images has to wait until the outermost has returned.
thread_local int t_depth = 0;
// Limit on plug-in edits that trigger one another, applied in notify_plugin_edit before the
// recursion can exhaust the stack.
constexpr int kMaxNesting = 16;

// stat follows symbolic links, so a link to a folder counts as a folder. A path that is missing or
// can't be examined gives false, with no separate error.
bool is_dir(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PropertySet *args(const std::string &what) {
  PropertySet *ps = new_property_set(what);
  return ps;
}

// Property sets for one action's arguments, freed when the call returns.
struct Args {
  // Stays null when the action takes no such set; call_action then hands the plug-in a null
  // handle.
  PropertySet *in = nullptr;
  PropertySet *out = nullptr;
  Args(bool want_in, bool want_out) {
    if (want_in) in = args("action inArgs");
    if (want_out) out = args("action outArgs");
  }
  // Runs on early returns as well. Anything the plug-in answered in `out` must therefore be read
  // while the Args object is still in scope.
  ~Args() {
    delete_property_set(in);
    delete_property_set(out);
  }
  // A copy would own the same two sets and delete them a second time.
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
};

// kOfxStatReplyDefault means that the plug-in did not handle the action and the host's default
// stands, so it counts as success here. Render and IsIdentity need a finer distinction and test
// their status themselves in render_frame.
bool accepted(OfxStatus st) { return st == kOfxStatOK || st == kOfxStatReplyDefault; }

std::string fail_text(const char *action, OfxStatus st) {
  return std::string(action) + " returned " + status_name(st);
}

// A refusal is reported as a warning and not returned, so the edit that caused the message stays
// in place. The scale sent is 1.0 in both directions, whatever render scale is configured, because
// an edit does not belong to a particular render.
void send_changed(EffectObj &inst, const std::string &type, const std::string &name, const char *reason, double t) {
  Args a(true, false);
  define_string(*a.in, kOfxPropType, {type});
  define_string(*a.in, kOfxPropName, {name});
  define_string(*a.in, kOfxPropChangeReason, {reason});
  define_double(*a.in, kOfxPropTime, {t});
  define_double(*a.in, kOfxImageEffectPropRenderScale, {1.0, 1.0}, 2);
  OfxStatus st = call_action(kOfxActionInstanceChanged, &inst, a.in, nullptr);
  if (!accepted(st)) warn("%s for '%s' returned %s", kOfxActionInstanceChanged, name.c_str(), status_name(st));
}

// Sends the Begin or End action that encloses a group of InstanceChanged messages. The callers
// here ignore the status, so a plug-in that refuses it does not undo the edit.
OfxStatus bracket(EffectObj &inst, const char *action, const char *reason) {
  Args a(true, false);
  define_string(*a.in, kOfxPropChangeReason, {reason});
  return call_action(action, &inst, a.in, nullptr);
}

// The whole text must be a number: for "12x" the end pointer stops at 'x' and the parse fails.
// errno is cleared first because strtod leaves it alone on success, and a stale ERANGE would
// reject good input. "inf" and "nan" do parse, so callers test for finite values themselves.
bool parse_double(const std::string &s, double &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  v = strtod(s.c_str(), &end);
  return end && *end == '\0' && errno != ERANGE;
}

// Parses into a long long so that the int limits can be compared before narrowing: "3000000000"
// fits the wide type but exceeds INT_MAX and is refused. On failure v keeps its old value, which
// choose_plugin relies on for its -1.
bool parse_int(const std::string &s, int &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long x = strtoll(s.c_str(), &end, 10);
  if (!end || *end != '\0' || errno == ERANGE || x < INT_MIN || x > INT_MAX) return false;
  v = static_cast<int>(x);
  return true;
}

// Empty fields are kept, so the result has one more entry than there are separators: "1,,2" gives
// "1", "" and "2", and an empty text gives one empty field. That lets parse_user_value compare the
// count with the parameter's dimension and reject the gap as a bad number.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    out.push_back(s.substr(start, k == std::string::npos ? std::string::npos : k - start));
    if (k == std::string::npos) break;
    start = k + 1;
  }
  return out;
}

// Parses a value typed by the user for parameter `p`, checking its range.
bool parse_user_value(const ParamObj &p, const std::string &text, ParamValue &v, std::string &err) {
  const std::string who = "parameter '" + p.name + "'";
  // Tested ahead of the general case for parameters without a value, so that the user is pointed
  // to --press.
  if (p.type == kOfxParamTypePushButton) {
    err = who + " is a push button; press it with --press " + p.name;
    return false;
  }
  if (p.kind == ValueKind::None) {
    err = who + " (" + p.type + ") holds no value";
    return false;
  }
  // Text is taken exactly as typed, including an empty string, with no limit on its contents.
  if (p.kind == ValueKind::String) {
    v.s = text;
    return true;
  }
  // The comparison is exact and in lower case, so "True" is refused.
  if (p.type == kOfxParamTypeBoolean) {
    static const char *const yes[] = {"1", "true", "on", "yes"};
    static const char *const no[] = {"0", "false", "off", "no"};
    for (const char *y : yes) {
      if (text == y) {
        v.n[0] = 1;
        return true;
      }
    }
    for (const char *n : no) {
      if (text == n) {
        v.n[0] = 0;
        return true;
      }
    }
    err = who + ": '" + text + "' is not a boolean (use 0/1, true/false, on/off)";
    return false;
  }
  // An option's own text wins over its index. With the options "1", "2" and "4", the text "2"
  // selects index 1, the option reading "2", and not index 2. Text that matches no option is then
  // read as a zero-based index.
  if (p.type == kOfxParamTypeChoice) {
    const std::vector<std::string> options = get_strings(*p.props, kOfxParamPropChoiceOption);
    for (size_t k = 0; k < options.size(); ++k) {
      if (options[k] == text) {
        v.n[0] = static_cast<double>(k);
        return true;
      }
    }
    int idx = 0;
    if (!parse_int(text, idx)) {
      err = who + ": '" + text + "' is neither an option nor an option index";
      return false;
    }
    // Indices run from 0 to one less than the number of options, so a choice without options
    // accepts none.
    if (idx < 0 || idx >= static_cast<int>(options.size())) {
      err = who + ": option index " + text + " is outside 0.." + std::to_string(static_cast<int>(options.size()) - 1);
      return false;
    }
    v.n[0] = idx;
    return true;
  }
  // One field is needed per component: a parameter of dimension 2 takes "0.5,0.25" and refuses
  // both "0.5" and "0.5,0.25,1".
  const std::vector<std::string> parts = split(text, ',');
  if (static_cast<int>(parts.size()) != p.dim) {
    err = who + " takes " + std::to_string(p.dim) + " comma-separated value" + (p.dim > 1 ? "s" : "") + ", got '" +
          text + "'";
    return false;
  }
  for (int k = 0; k < p.dim; ++k) {
    const std::string &t = parts[static_cast<size_t>(k)];
    double x = 0;
    // Integer parameters use the strict integer parser, so "1.5" is an error and is not rounded.
    // An int converts to double without loss, which lets both kinds share the range test below.
    if (p.kind == ValueKind::Int) {
      int i = 0;
      if (!parse_int(t, i)) {
        err = who + ": '" + t + "' is not an integer";
        return false;
      }
      x = i;
    } else {
      if (!parse_double(t, x)) {
        err = who + ": '" + t + "' is not a number";
        return false;
      }
      // This has to come before the range test. A NaN compares false with both limits and would
      // pass as being in range.
      if (!std::isfinite(x)) {
        err = who + ": value '" + t + "' is not a finite number";
        return false;
      }
    }
    // Limits are looked up per component. The fallbacks span the whole type, so a component for
    // which no limit is defined is not restricted. The lower fallback is -DBL_MAX because DBL_MIN
    // is the smallest positive normal number, not the most negative one.
    const double lo = p.kind == ValueKind::Int ? get_int(*p.props, kOfxParamPropMin, k, INT_MIN)
                                               : get_double(*p.props, kOfxParamPropMin, k, -DBL_MAX);
    const double hi = p.kind == ValueKind::Int ? get_int(*p.props, kOfxParamPropMax, k, INT_MAX)
                                               : get_double(*p.props, kOfxParamPropMax, k, DBL_MAX);
    if (x < lo || x > hi) {
      err = who + ": " + t + " is outside its range [" + format_double(lo) + ", " + format_double(hi) + "]";
      return false;
    }
    // Components are stored as they pass, so a failure on a later one leaves v partly filled.
    // Callers must not use v after a false return.
    v.n[k] = x;
  }
  return true;
}

// The returned reference is `out` itself, so it is valid only as long as the caller's vector.
// Names keep the order of the effect's clips.
const std::vector<std::string> &input_clip_names(const EffectObj &e, std::vector<std::string> &out) {
  out.clear();
  for (const auto &c : e.clips) {
    if (c->name != kOfxImageEffectOutputClipName) out.push_back(c->name);
  }
  return out;
}

}  // namespace

// The results are string literals, so they can be kept or passed to printf-style calls without
// copying. Values that are not listed still get a text, since a plug-in may return any integer.
const char *status_name(OfxStatus st) {
  switch (st) {
    case kOfxStatOK: return "kOfxStatOK";
    case kOfxStatFailed: return "kOfxStatFailed";
    case kOfxStatErrFatal: return "kOfxStatErrFatal";
    case kOfxStatErrUnknown: return "kOfxStatErrUnknown";
    case kOfxStatErrMissingHostFeature: return "kOfxStatErrMissingHostFeature";
    case kOfxStatErrUnsupported: return "kOfxStatErrUnsupported";
    case kOfxStatErrExists: return "kOfxStatErrExists";
    case kOfxStatErrFormat: return "kOfxStatErrFormat";
    case kOfxStatErrMemory: return "kOfxStatErrMemory";
    case kOfxStatErrBadHandle: return "kOfxStatErrBadHandle";
    case kOfxStatErrBadIndex: return "kOfxStatErrBadIndex";
    case kOfxStatErrValue: return "kOfxStatErrValue";
    case kOfxStatReplyYes: return "kOfxStatReplyYes";
    case kOfxStatReplyNo: return "kOfxStatReplyNo";
    case kOfxStatReplyDefault: return "kOfxStatReplyDefault";
    case kOfxStatUnlicensed: return "kOfxStatUnlicensed";
    case kOfxStatErrImageFormat: return "kOfxStatErrImageFormat";
    case kOfxStatGPUOutOfMemory: return "kOfxStatGPUOutOfMemory";
    case kOfxStatGPURenderFailed: return "kOfxStatGPURenderFailed";
    default: return "an unknown status";
  }
}

// Finds the binary inside the bundle, loads it and vets its plug-in records, but chooses none and
// sends no action. A failure after dlopen leaves b.dl set, and close_bundle is what releases it.
bool open_bundle(const std::string &dir_in, Bundle &b, std::string &err) {
  // Trailing slashes are dropped so that the last path component is not empty:
  // "fx/Blur.ofx.bundle/" becomes "fx/Blur.ofx.bundle". The size test in the loop keeps a lone "/"
  // as it is.
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!is_dir(dir)) {
    err = dir + ": no such bundle folder";
    return false;
  }
  const size_t slash = dir.find_last_of('/');
  std::string leaf = slash == std::string::npos ? dir : dir.substr(slash + 1);
  const std::string suffix = ".ofx.bundle";
  // The length test also protects the subtraction beside it, which would wrap around for a shorter
  // name. Equal length is refused too, because ".ofx.bundle" alone leaves no name for the binary.
  if (leaf.size() <= suffix.size() || leaf.compare(leaf.size() - suffix.size(), suffix.size(), suffix) != 0) {
    err = dir + ": a bundle folder's name ends in .ofx.bundle";
    return false;
  }
  // Cuts off just ".bundle", so "Blur.ofx.bundle" leads to the binary
  // Contents/Linux-x86-64/Blur.ofx.
  const std::string name = leaf.substr(0, leaf.size() - std::string(".bundle").size());
  b.dir = dir;
  b.binary = dir + "/Contents/Linux-x86-64/" + name;
  if (!is_file(b.binary)) {
    err = dir + ": the bundle has no binary at Contents/Linux-x86-64/" + name;
    return false;
  }
  // Discards an older error so that the text read after a failed dlopen belongs to that call.
  dlerror();
  // RTLD_LOCAL keeps the plug-in's symbols from being used to resolve libraries loaded later.
  // RTLD_LAZY puts off binding functions until they are first called, so a missing function may
  // show up during an action and not here.
  b.dl = dlopen(b.binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!b.dl) {
    const char *why = dlerror();
    err = b.binary + ": cannot load: " + (why ? why : "unknown reason");
    return false;
  }
  auto *count = reinterpret_cast<OfxGetNumberOfPluginsFn *>(dlsym(b.dl, kOfxGetNumberOfPluginsSymbol));
  auto *get = reinterpret_cast<OfxGetPluginFn *>(dlsym(b.dl, kOfxGetPluginSymbol));
  if (!count || !get) {
    err = b.binary + ": not an OpenFX plug-in: missing entry point " +
          (!count ? kOfxGetNumberOfPluginsSymbol : kOfxGetPluginSymbol);
    return false;
  }
  // This entry point is optional. When present it is called before the plug-ins are counted,
  // because a plug-in may decide what to offer from the host it sees. Only kOfxStatFailed refuses
  // the host; other statuses let loading go on.
  if (auto *set_host = reinterpret_cast<OfxSetHostFn *>(dlsym(b.dl, kOfxSetHostSymbol))) {
    OfxStatus st = set_host(host_record());
    if (st == kOfxStatFailed) {
      err = b.binary + ": OfxSetHost declined this host";
      return false;
    }
  }
  {
    ActionScope scope(kOfxGetNumberOfPluginsSymbol);
    b.count = count();
  }
  // The upper bound keeps a nonsense count from driving the loop below. A count of zero fails as
  // well, since there would be nothing to choose.
  if (b.count <= 0 || b.count > 10000) {
    err = b.binary + ": OfxGetNumberOfPlugins returned " + std::to_string(b.count);
    return false;
  }
  // The loop vets every record, not just the one to be used, and one bad record rejects the
  // bundle. choose_plugin and the code after it depend on this: they use the identifier, setHost
  // and mainEntry without testing for null.
  for (int k = 0; k < b.count; ++k) {
    OfxPlugin *p = nullptr;
    {
      ActionScope scope(kOfxGetPluginSymbol);
      p = get(k);
    }
    const std::string which = b.binary + ": plug-in " + std::to_string(k);
    if (!p) {
      err = which + ": OfxGetPlugin returned null";
      return false;
    }
    if (!p->pluginApi || strcmp(p->pluginApi, kOfxImageEffectPluginApi) != 0 ||
        p->apiVersion != kOfxImageEffectPluginApiVersion) {
      err = which + ": not an image effect of API version 1 (pluginApi " +
            (p->pluginApi ? std::string("\"") + p->pluginApi + "\"" : std::string("null")) + ", apiVersion " +
            std::to_string(p->apiVersion) + ")";
      return false;
    }
    if (!p->pluginIdentifier || !*p->pluginIdentifier) {
      err = which + ": no plug-in identifier";
      return false;
    }
    for (const char *c = p->pluginIdentifier; *c; ++c) {
      // Where char is signed, bytes from 0x80 up are negative and fall under the first test; the
      // second catches 0x7f, and the high bytes where char is unsigned. What passes is printable
      // ASCII without spaces.
      if (*c <= ' ' || *c >= 0x7f) {
        err = which + ": the plug-in identifier holds whitespace or non-printing characters";
        return false;
      }
    }
    if (!p->setHost || !p->mainEntry) {
      err = which + ": the plug-in record lacks setHost or mainEntry";
      return false;
    }
  }
  return true;
}

// An empty choice means the first plug-in, and text that parses as an int is an index from 0.
// Other text is compared with the identifiers, so an identifier made only of digits is reached
// through its index. If two plug-ins share an identifier the later one is taken, because the loop
// runs on after a match. When nothing matches, index stays -1 and the range test reports it.
bool choose_plugin(Bundle &b, const std::string &which, std::string &err) {
  auto *get = reinterpret_cast<OfxGetPluginFn *>(dlsym(b.dl, kOfxGetPluginSymbol));
  int index = -1;
  if (which.empty()) {
    index = 0;
  } else if (!parse_int(which, index)) {
    for (int k = 0; k < b.count; ++k) {
      if (which == get(k)->pluginIdentifier) index = k;
    }
  }
  if (index < 0 || index >= b.count) {
    err = b.binary + ": no plug-in '" + which + "' (it holds " + std::to_string(b.count) + ")";
    return false;
  }
  b.plugin = get(index);
  g_plugin = b.plugin;
  return true;
}

// The plug-in record and its code live in the library, so both pointers to it are dropped along
// with it. Destroy and Unload must have been sent before this. A second call does nothing further,
// since b.dl is already null.
void close_bundle(Bundle &b) {
  if (b.dl) dlclose(b.dl);
  b.dl = nullptr;
  b.plugin = nullptr;
  g_plugin = nullptr;
}

// Sends one action to the chosen plug-in and returns its status. Null sets become null handles.
// Calls may nest on one thread, as when a plug-in changes a parameter during an action and
// notify_plugin_edit sends InstanceChanged.
OfxStatus call_action(const char *action, const void *handle, PropertySet *in, PropertySet *out) {
  if (!g_plugin) return kOfxStatErrBadHandle;
  ActionScope scope(action);
  trace("-> %s", action);
  ++t_depth;
  OfxStatus st = kOfxStatFailed;
  // Exceptions are stopped here so that the host carries on and t_depth is still lowered. The
  // bad_alloc handler must stay first: it derives from std::exception, and the general handler
  // would report kOfxStatFailed in place of kOfxStatErrMemory.
  try {
    st = g_plugin->mainEntry(action, handle, in ? handle_of(in) : nullptr, out ? handle_of(out) : nullptr);
  } catch (const std::bad_alloc &) {
    warn("std::bad_alloc escaped the plug-in during %s", action);
    st = kOfxStatErrMemory;
  } catch (const std::exception &e) {
    warn("an exception escaped the plug-in during %s: %s", action, e.what());
    st = kOfxStatFailed;
  } catch (...) {
    warn("an exception escaped the plug-in during %s", action);
    st = kOfxStatFailed;
  }
  --t_depth;
  trace("<- %s = %s", action, status_name(st));
  // Runs only after the outermost action. If a nested InstanceChanged ends during another action,
  // t_depth is 1 here and images that the outer action still uses are left alone.
  if (t_depth == 0 && live_image_count() > 0) {
    warn("%d image(s) fetched during %s were not released", live_image_count(), action);
    release_all_images();
  }
  return st;
}

// Tells the plug-in about a value that it changed itself. Descriptor parameters, parameters
// without an owning instance, and hosts configured without nested changes send nothing. No Begin
// and End pair is sent around the message.
void notify_plugin_edit(ParamObj &p, double time) {
  if (!config().nested_changes || !p.is_instance || !p.owner || !p.owner->is_instance) return;
  // Counts the messages in progress on this thread. A handler that sets another parameter can lead
  // back here: 16 levels are sent, and the next one is dropped with a warning while the ones
  // outside it finish normally.
  thread_local int nesting = 0;
  if (nesting >= kMaxNesting) {
    warn("InstanceChanged nests deeper than %d (a parameter keeps setting another); not sent for '%s'", kMaxNesting,
         p.name.c_str());
    return;
  }
  ++nesting;
  send_changed(*p.owner, kOfxTypeParameter, p.name, kOfxChangePluginEdited, time);
  --nesting;
}

// Builds the source completely before storing it, so a failure leaves the session as it was.
// Adding the same clip name again replaces the earlier source.
bool add_input(Session &s, const std::string &clip, const std::string &path, std::string &err) {
  auto src = std::make_unique<FrameSource>();
  if (!list_sequence(path, src->paths, err)) return false;
  // Every frame's header and size is checked before any is decoded (the first
  // included), so a bad file stops the run before any action.
  for (size_t k = 0; k < src->paths.size(); ++k) {
    int w = 0, h = 0;
    if (!image_size(src->paths[k], w, h, err)) return false;
    // The first frame sets the size that the rest of the sequence must match.
    if (k == 0) {
      src->width = w;
      src->height = h;
    } else if (w != src->width || h != src->height) {
      err = src->paths[k] + ": frame is " + std::to_string(w) + "x" + std::to_string(h) + " but the sequence is " +
            std::to_string(src->width) + "x" + std::to_string(src->height);
      return false;
    }
  }
  // Size of one decoded frame, four floats per pixel: 1920x1080 takes 1920 * 1080 * 16 = 33177600
  // bytes. The operands are widened first so that large frames do not overflow an int.
  const size_t frame_bytes = static_cast<size_t>(src->width) * static_cast<size_t>(src->height) * 4 * sizeof(float);
  const int threads = decode_ahead_threads(process_cpu_count());
  const int depth = config().decode_ahead ? decode_ahead_depth(threads, frame_bytes) : 0;
  // The reader is given the FrameSource by reference. Moving the unique_ptr into s.inputs later
  // does not move the object, so the reference stays valid. A depth of 0 means no reading ahead.
  if (depth > 0) src->ahead = std::make_unique<FrameDecodeAhead>(*src, threads, depth);
  // The first frame tells whether the clip is opaque; every frame is checked again when read.
  std::shared_ptr<const FloatImage> first;
  if (!src->frame(0, first, err)) return false;
  // Starts at index 3 and steps by 4 to visit the alpha values alone. One value below 1 is enough
  // to clear the flag.
  for (size_t k = 3; k < first->rgba.size(); k += 4) {
    if (first->rgba[k] < 1.f) src->opaque = false;
  }
  // The first input sets the project's size and duration, and Source overrides them even when it
  // is added later. Other later inputs leave them alone. The emptiness test must come before the
  // new source is stored below.
  if (s.inputs.empty() || clip == kOfxImageEffectSimpleSourceClipName) {
    s.width = src->width;
    s.height = src->height;
    s.duration = static_cast<int>(src->paths.size());
  }
  s.inputs[clip] = std::move(src);
  return true;
}

bool load_and_describe(Session &s, std::string &err) {
  // The host must be set before Load, when plug-ins usually fetch their suites from it.
  s.bundle.plugin->setHost(host_record());
  OfxStatus st = call_action(kOfxActionLoad, nullptr, nullptr, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxActionLoad, st);
    return false;
  }
  // Tells finish that an Unload is owed. It is set after Load succeeds, so a failed load is not
  // followed by Unload.
  s.loaded = true;
  s.root = new_effect(false, "", "effect descriptor");
  PropertySet &ps = *s.root->props;
  // Properties have to exist before Describe, because a set answers unknown names with an error
  // unless it is open. The values given here are what stands when the plug-in does not write its
  // own. A dimension of 0 lets it supply a list of any length, as for contexts and pixel depths,
  // and a final true makes the property read-only to it.
  define_string(ps, kOfxPropType, {kOfxTypeImageEffect}, 1, true);
  define_string(ps, kOfxPropLabel, {""});
  define_string(ps, kOfxPropShortLabel, {""});
  define_string(ps, kOfxPropLongLabel, {""});
  define_int(ps, kOfxPropVersion, {}, 0);
  define_string(ps, kOfxPropVersionLabel, {""});
  define_string(ps, kOfxPropPluginDescription, {""});
  define_string(ps, kOfxImageEffectPropSupportedContexts, {}, 0);
  define_string(ps, kOfxImageEffectPropSupportedPixelDepths, {}, 0);
  define_string(ps, kOfxImageEffectPluginPropGrouping, {""});
  define_int(ps, kOfxImageEffectPluginPropSingleInstance, {0});
  define_string(ps, kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
  define_int(ps, kOfxImageEffectPluginPropHostFrameThreading, {1});
  define_int(ps, kOfxImageEffectPropSupportsMultiResolution, {1});
  define_int(ps, kOfxImageEffectPropSupportsTiles, {1});
  define_int(ps, kOfxImageEffectPropTemporalClipAccess, {0});
  define_int(ps, kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
  define_int(ps, kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  define_int(ps, kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  define_string(ps, kOfxImageEffectPropClipPreferencesSlaveParam, {}, 0);
  define_pointer(ps, kOfxImageEffectPluginPropOverlayInteractV1, nullptr);
  define_int(ps, kOfxImageEffectInstancePropSequentialRender, {0});
  define_string(ps, kOfxPluginPropFilePath, {s.bundle.dir}, 1, true);
  define_string(ps, kOfxPluginPropParamPageOrder, {}, 0);
  st = call_action(kOfxActionDescribe, s.root.get(), nullptr, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxActionDescribe, st);
    return false;
  }
  if (config().rescan) {
    // As a host that scans first: unload, then load and describe again on
    // the same descriptor, whose properties still hold the first answers.
    const std::vector<std::string> first = plugin_contexts(s);
    // A failed Unload only warns, and the second load is tried all the same.
    st = call_action(kOfxActionUnload, nullptr, nullptr, nullptr);
    if (!accepted(st)) warn("%s returned %s", kOfxActionUnload, status_name(st));
    s.bundle.plugin->setHost(host_record());
    st = call_action(kOfxActionLoad, nullptr, nullptr, nullptr);
    if (!accepted(st)) {
      // The first load has been unloaded and the second did not succeed, so finish must not send
      // another Unload.
      s.loaded = false;
      err = fail_text(kOfxActionLoad, st) + " (second load)";
      return false;
    }
    st = call_action(kOfxActionDescribe, s.root.get(), nullptr, nullptr);
    if (!accepted(st)) {
      err = fail_text(kOfxActionDescribe, st) + " (second describe)";
      return false;
    }
    // Compares order and duplicates as well as names. A plug-in that appends its context on each
    // Describe would show 1 entry before and 2 after. The run continues with the second list.
    if (plugin_contexts(s) != first) {
      warn("a second Describe on the same descriptor changed the supported contexts (%zu before, %zu after)",
           first.size(), plugin_contexts(s).size());
    }
  }
  // Without a context no instance can be made, so this is an error, whereas a missing pixel depth
  // merely warns.
  if (plugin_contexts(s).empty()) {
    err = "the plug-in declared no context in OfxImageEffectPropSupportedContexts";
    return false;
  }
  if (get_strings(ps, kOfxImageEffectPropSupportedPixelDepths).empty()) {
    warn("the plug-in declared no pixel depth in OfxImageEffectPropSupportedPixelDepths");
  }
  return true;
}

// Read from the descriptor at the time of the call, so the answer follows a repeated Describe.
// Before load_and_describe has made the descriptor, the list is empty.
std::vector<std::string> plugin_contexts(const Session &s) {
  return s.root ? get_strings(*s.root->props, kOfxImageEffectPropSupportedContexts) : std::vector<std::string>{};
}

// Makes a separate descriptor for one context, starting from a copy of the root, so that what the
// plug-in writes for this context does not reach the root or other contexts. Describing a context
// again replaces its earlier descriptor.
bool describe_in_context(Session &s, const std::string &ctx, std::string &err) {
  auto e = new_effect(false, ctx, "effect descriptor in " + ctx);
  copy_props(*s.root->props, *e->props);
  // Parameters defined while describing carry over to every context.
  for (const auto &p : s.root->params.params) {
    auto copy = std::make_unique<ParamObj>();
    copy->name = p->name;
    copy->type = p->type;
    copy->owner = e.get();
    copy->kind = p->kind;
    copy->dim = p->dim;
    copy->props = new_property_set("parameter " + p->name);
    copy_props(*p->props, *copy->props);
    enroll_param(copy.get());
    e->params.params.push_back(std::move(copy));
  }
  Args a(true, false);
  define_string(*a.in, kOfxImageEffectPropContext, {ctx});
  // Kept because e is empty once it has been moved into the map. The descriptor is stored before
  // the action runs and stays there on failure; the recorded status is what create_instance uses
  // to refuse it.
  EffectObj *raw = e.get();
  s.contexts[ctx] = std::move(e);
  OfxStatus st = call_action(kOfxImageEffectActionDescribeInContext, raw, a.in, nullptr);
  s.context_status[ctx] = st;
  if (!accepted(st)) {
    err = fail_text(kOfxImageEffectActionDescribeInContext, st) + " for " + ctx;
    return false;
  }
  // render_frame uses the Output clip without testing for null, so its presence has to be settled
  // here.
  if (!raw->find_clip(kOfxImageEffectOutputClipName)) {
    err = "context " + ctx + " defines no Output clip";
    return false;
  }
  if (ctx == kOfxImageEffectContextFilter && !raw->find_clip(kOfxImageEffectSimpleSourceClipName)) {
    err = "context " + ctx + " defines no Source clip";
    return false;
  }
  // Departures found in this loop only warn and do not stop the run.
  for (const auto &c : raw->clips) {
    if (get_strings(*c->props, kOfxImageEffectPropSupportedComponents).empty()) {
      warn("clip '%s' in %s declares no supported components", c->name.c_str(), ctx.c_str());
    }
    if (ctx == kOfxImageEffectContextFilter && c->name != kOfxImageEffectOutputClipName &&
        c->name != kOfxImageEffectSimpleSourceClipName && !get_int(*c->props, kOfxImageClipPropOptional)) {
      warn("clip '%s' in the Filter context is not optional; every extra Filter input must be", c->name.c_str());
    }
  }
  return true;
}

// Builds the instance from the context's descriptor, sends CreateInstance and then negotiates clip
// preferences. Failure up to and including CreateInstance leaves no instance in the session; a
// later failure leaves it there for finish to destroy.
bool create_instance(Session &s, const std::string &ctx, std::string &err) {
  auto it = s.contexts.find(ctx);
  // The status is looked up only once the context is known to exist, since operator[] would
  // otherwise add an entry.
  if (it == s.contexts.end() || !accepted(s.context_status[ctx])) {
    err = "no usable description for context " + ctx;
    return false;
  }
  const EffectObj &desc = *it->second;
  if (s.width <= 0 || s.height <= 0) {
    err = "no project size: give an input (--in) or --size";
    return false;
  }
  auto inst = new_effect(true, ctx, "effect instance");
  inst->duration = s.duration;
  PropertySet &ps = *inst->props;
  copy_props(*desc.props, ps);
  // Locks everything copied from the descriptor. The definitions below must follow, because they
  // replace some of these entries with instance values and set their own access: the instance data
  // pointer, for one, has to be writable by the plug-in.
  for (auto &kv : ps.props) kv.second.read_only = true;
  define_string(ps, kOfxPropType, {kOfxTypeImageEffectInstance}, 1, true);
  define_string(ps, kOfxImageEffectPropContext, {ctx}, 1, true);
  define_pointer(ps, kOfxPropInstanceData, nullptr, false);
  define_pointer(ps, kOfxImageEffectPropPluginHandle, s.root.get(), true);
  define_double(ps, kOfxImageEffectPropProjectSize, {double(s.width), double(s.height)}, 2, true);
  define_double(ps, kOfxImageEffectPropProjectOffset, {0.0, 0.0}, 2, true);
  define_double(ps, kOfxImageEffectPropProjectExtent, {double(s.width), double(s.height)}, 2, true);
  define_double(ps, kOfxImageEffectPropProjectPixelAspectRatio, {1.0}, 1, true);
  define_double(ps, kOfxImageEffectInstancePropEffectDuration, {double(s.duration)}, 1, true);
  define_int(ps, kOfxImageEffectInstancePropSequentialRender, {0}, 1, false);
  define_int(ps, kOfxImageEffectPropSupportsTiles, {get_int(*desc.props, kOfxImageEffectPropSupportsTiles, 0, 1)}, 1,
             false);
  define_double(ps, kOfxImageEffectPropFrameRate, {config().fps}, 1, true);
  define_int(ps, kOfxPropIsInteractive, {0}, 1, true);
  // Parameters must exist before saved state is loaded into them, and both steps come before
  // CreateInstance so that the plug-in finds the restored values when it starts.
  for (const auto &p : desc.params.params) inst->params.params.push_back(instantiate_param(*p, inst.get()));
  if (!s.load_state.empty() && !load_project_state(*inst, s.load_state, err)) return false;
  for (const auto &c : desc.clips) {
    // A clip with no matching input is made with a null source. Otherwise it gets a bare pointer
    // to a source that s.inputs owns, so that input must stay in place while the instance lives.
    auto src = s.inputs.find(c->name);
    inst->clips.push_back(instantiate_clip(*c, inst.get(), src == s.inputs.end() ? nullptr : src->second.get()));
  }
  // Catches an input meant for a clip that this context does not define; it would otherwise be
  // ignored silently.
  for (const auto &kv : s.inputs) {
    if (!inst->find_clip(kv.first)) {
      err = "the plug-in has no clip '" + kv.first + "' in " + ctx;
      return false;
    }
  }
  // Ownership moves to the session before the action. If CreateInstance fails the instance is
  // dropped at once, so finish sends no DestroyInstance for something that was never created.
  s.instance = std::move(inst);
  OfxStatus st = call_action(kOfxActionCreateInstance, s.instance.get(), nullptr, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxActionCreateInstance, st);
    s.instance.reset();
    return false;
  }

  // Clip preferences: offer ours, take the plug-in's depth if it asks for one we have.
  Args a(false, true);
  std::vector<std::string> inputs;
  // Each clip has its own properties, named by a prefix plus the clip name. They are filled with
  // the current values, so a preference that the plug-in leaves alone compares equal below and
  // changes nothing.
  for (const auto &c : s.instance->clips) {
    const std::string depth = get_string(*c->props, kOfxImageEffectPropPixelDepth);
    define_string(*a.out, kOfxImageClipPropComponents_ + c->name, {get_string(*c->props, kOfxImageEffectPropComponents)});
    define_string(*a.out, kOfxImageClipPropDepth_ + c->name, {depth});
    define_double(*a.out, kOfxImageClipPropPAR_ + c->name, {1.0});
  }
  define_double(*a.out, kOfxImageEffectPropFrameRate, {config().fps});
  define_string(*a.out, kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
  ClipObj *source = s.instance->find_clip(kOfxImageEffectSimpleSourceClipName);
  define_string(*a.out, kOfxImageEffectPropPreMultiplication,
                {source ? get_string(*source->props, kOfxImageEffectPropPreMultiplication) : kOfxImageOpaque});
  define_int(*a.out, kOfxImageClipPropContinuousSamples, {0});
  define_int(*a.out, kOfxImageEffectFrameVarying, {0});
  st = call_action(kOfxImageEffectActionGetClipPreferences, s.instance.get(), nullptr, a.out);
  if (!accepted(st)) {
    err = fail_text(kOfxImageEffectActionGetClipPreferences, st);
    return false;
  }
  for (const auto &c : s.instance->clips) {
    const bool connected = get_int(*c->props, kOfxImageClipPropConnected);
    const std::string want = get_string(*a.out, kOfxImageClipPropDepth_ + c->name);
    Depth d;
    if (connected && want != get_string(*c->props, kOfxImageEffectPropPixelDepth)) {
      // A depth the host knows is written back to the clip, and for Output that decides the buffer
      // made in render_frame. An unknown depth keeps the old one and only warns.
      if (depth_from_ofx(want, d)) {
        printf("note: the plug-in asks for %s on clip %s\n", want.c_str(), c->name.c_str());
        set_string(*c->props, kOfxImageEffectPropPixelDepth, 0, want);
      } else {
        warn("clip preferences: '%s' is not a depth this host offers for clip %s", want.c_str(), c->name.c_str());
      }
    }
    const std::string comps = get_string(*a.out, kOfxImageClipPropComponents_ + c->name);
    const std::string have = get_string(*c->props, kOfxImageEffectPropComponents);
    if (connected && comps != have) {
      const std::vector<std::string> ok = get_strings(*c->props, kOfxImageEffectPropSupportedComponents);
      // A change of components is granted to an input clip that declared support for them, and
      // only for RGBA or Alpha. A request for RGB, or one on Output, just prints a note and the
      // clip keeps what it had.
      const bool deliverable = (comps == kOfxImageComponentRGBA || comps == kOfxImageComponentAlpha) &&
                               c->name != kOfxImageEffectOutputClipName &&
                               std::find(ok.begin(), ok.end(), comps) != ok.end();
      if (deliverable) {
        printf("note: the plug-in asks for %s on clip %s\n", comps.c_str(), c->name.c_str());
        set_string(*c->props, kOfxImageEffectPropComponents, 0, comps);
      } else {
        printf("note: the plug-in asks for %s on clip %s; this host delivers %s\n", comps.c_str(), c->name.c_str(),
               have.c_str());
      }
    }
  }
  if (ClipObj *out = s.instance->find_clip(kOfxImageEffectOutputClipName)) {
    set_string(*out->props, kOfxImageEffectPropPreMultiplication, 0,
               get_string(*a.out, kOfxImageEffectPropPreMultiplication, 0, kOfxImageOpaque));
  }
  if (ctx == kOfxImageEffectContextGeneral) {
    // Only the General context asks the effect for its time domain.
    Args d(false, true);
    // Frames count from 0, so a duration of 10 offers the range 0..9. The answer is checked and
    // traced but does not change what is rendered, which is why an odd range only warns.
    define_double(*d.out, kOfxImageEffectPropFrameRange, {0.0, double(s.duration - 1)}, 2);
    st = call_action(kOfxImageEffectActionGetTimeDomain, s.instance.get(), nullptr, d.out);
    if (!accepted(st)) {
      err = fail_text(kOfxImageEffectActionGetTimeDomain, st);
      return false;
    }
    const double lo = get_double(*d.out, kOfxImageEffectPropFrameRange, 0, 0);
    const double hi = get_double(*d.out, kOfxImageEffectPropFrameRange, 1, 0);
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) {
      warn("GetTimeDomain answered the range %g..%g", lo, hi);
    } else if (st == kOfxStatOK) {
      trace("time domain %g..%g", lo, hi);
    }
  }
  return true;
}

// Asks the plug-in to write privately held state into its parameters, so call it before reading
// them to save the project.
bool sync_private_data(Session &s, std::string &err) {
  OfxStatus st = call_action(kOfxActionSyncPrivateData, s.instance.get(), nullptr, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxActionSyncPrivateData, st);
    return false;
  }
  return true;
}

// Stores the value first and notifies afterwards, so that the plug-in reads the new value when
// InstanceChanged arrives. For "Size@10=0.5,0.25" the name is "Size", the time 10 and the text
// "0.5,0.25".
bool user_set(Session &s, const std::string &assignment, std::string &err) {
  // The first '=' ends the name, so the value may contain more of them. '@' is searched for in the
  // name part alone, which leaves a string value holding one intact.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    err = "--set takes ID=VALUE or ID@TIME=VALUE, got '" + assignment + "'";
    return false;
  }
  std::string name = assignment.substr(0, eq);
  const std::string text = assignment.substr(eq + 1);
  bool keyed = false;
  double t = config().current_time;
  const size_t at = name.find('@');
  if (at != std::string::npos) {
    if (!parse_double(name.substr(at + 1), t) || !std::isfinite(t)) {
      err = "--set " + assignment + ": '" + name.substr(at + 1) + "' is not a time";
      return false;
    }
    name = name.substr(0, at);
    keyed = true;
  }
  ParamObj *p = s.instance->params.find(name);
  if (!p) {
    err = "no parameter '" + name + "'";
    return false;
  }
  ParamValue v;
  if (!parse_user_value(*p, text, v, err)) return false;
  // An explicit time needs a parameter that can animate. Without a time, a parameter that already
  // has keys gets a key at the current time, and one without keys gets a static value.
  if (keyed) {
    if (!param_animates(*p)) {
      err = "parameter '" + name + "' does not animate on this host; set it without @time";
      return false;
    }
    param_set_key(*p, t, v);
  } else if (!p->keys.empty()) {
    param_set_key(*p, t, v);
  } else {
    param_set_static(*p, v);
  }
  bracket(*s.instance, kOfxActionBeginInstanceChanged, kOfxChangeUserEdited);
  send_changed(*s.instance, kOfxTypeParameter, name, kOfxChangeUserEdited, t);
  bracket(*s.instance, kOfxActionEndInstanceChanged, kOfxChangeUserEdited);
  return true;
}

// A button holds no value, so the InstanceChanged message is the entire effect of a press. A
// disabled button is noted and still pressed.
bool press(Session &s, const std::string &name, std::string &err) {
  ParamObj *p = s.instance->params.find(name);
  if (!p) {
    err = "no parameter '" + name + "'";
    return false;
  }
  if (p->type != kOfxParamTypePushButton) {
    err = "parameter '" + name + "' is a " + p->type + ", not a push button";
    return false;
  }
  if (!get_int(*p->props, kOfxParamPropEnabled, 0, 1)) {
    printf("note: button '%s' is disabled; pressing it anyway\n", name.c_str());
  }
  printf("press %s\n", name.c_str());
  // Flushed before the plug-in runs, so the line is already out if the plug-in prints something
  // itself or crashes.
  fflush(stdout);
  bracket(*s.instance, kOfxActionBeginInstanceChanged, kOfxChangeUserEdited);
  send_changed(*s.instance, kOfxTypeParameter, name, kOfxChangeUserEdited, config().current_time);
  bracket(*s.instance, kOfxActionEndInstanceChanged, kOfxChangeUserEdited);
  return true;
}

// Both frame numbers are inclusive. Give end_sequence the same pair afterwards, so that the
// plug-in sees a matching start and finish.
bool begin_sequence(Session &s, int first, int last, std::string &err) {
  Args a(true, false);
  define_double(*a.in, kOfxImageEffectPropFrameRange, {double(first), double(last)}, 2);
  define_double(*a.in, kOfxImageEffectPropFrameStep, {1.0});
  define_int(*a.in, kOfxPropIsInteractive, {0});
  define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
  define_int(*a.in, kOfxImageEffectPropSequentialRenderStatus, {1});
  define_int(*a.in, kOfxImageEffectPropInteractiveRenderStatus, {0});
  OfxStatus st = call_action(kOfxImageEffectActionBeginSequenceRender, s.instance.get(), a.in, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxImageEffectActionBeginSequenceRender, st);
    return false;
  }
  return true;
}

// Repeats the arguments of begin_sequence. Configuration that both read, such as the render scale,
// should not change in between.
bool end_sequence(Session &s, int first, int last, std::string &err) {
  Args a(true, false);
  define_double(*a.in, kOfxImageEffectPropFrameRange, {double(first), double(last)}, 2);
  define_double(*a.in, kOfxImageEffectPropFrameStep, {1.0});
  define_int(*a.in, kOfxPropIsInteractive, {0});
  define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
  define_int(*a.in, kOfxImageEffectPropSequentialRenderStatus, {1});
  define_int(*a.in, kOfxImageEffectPropInteractiveRenderStatus, {0});
  OfxStatus st = call_action(kOfxImageEffectActionEndSequenceRender, s.instance.get(), a.in, nullptr);
  if (!accepted(st)) {
    err = fail_text(kOfxImageEffectActionEndSequenceRender, st);
    return false;
  }
  return true;
}

// Asks for the region of definition, regions of interest, frames needed and identity in that
// order, then renders into `out` unless the effect is an identity. On success, a note that is not
// empty means that Render was not sent.
bool render_frame(Session &s, int frame, PixelBuffer &out, std::string &note, std::string &err) {
  EffectObj &inst = *s.instance;
  const double t = frame;
  note.clear();
  ClipObj *oclip = inst.find_clip(kOfxImageEffectOutputClipName);
  Depth depth = config().depth;
  // create_instance may have changed the Output clip's depth at the plug-in's request, so the
  // clip's property is consulted and not just the configuration.
  depth_from_ofx(get_string(*oclip->props, kOfxImageEffectPropPixelDepth), depth);
  // pw and ph are the scaled pixel size, used for the buffer and the render window. The regions
  // below stay in unscaled project coordinates, so the two must not be mixed.
  const int pw = scaled_size(s.width, config().render_scale), ph = scaled_size(s.height, config().render_scale);
  if (!make_buffer(pw, ph, depth, config().top_down, config().row_padding, out, err)) return false;

  {  // Region of definition.
    Args a(true, true);
    define_double(*a.in, kOfxPropTime, {t});
    define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
    define_double(*a.out, kOfxImageEffectPropRegionOfDefinition, {0, 0, double(s.width), double(s.height)}, 4);
    OfxStatus st = call_action(kOfxImageEffectActionGetRegionOfDefinition, &inst, a.in, a.out);
    if (!accepted(st)) {
      err = fail_text(kOfxImageEffectActionGetRegionOfDefinition, st);
      return false;
    }
    // The values must be finite, but they do not resize the output: the buffer already has the
    // project's scaled size.
    for (int k = 0; k < 4; ++k) {
      if (!std::isfinite(get_double(*a.out, kOfxImageEffectPropRegionOfDefinition, k, 0))) {
        err = "GetRegionOfDefinition answered a region that is not finite";
        return false;
      }
    }
  }
  std::vector<std::string> inputs;
  input_clip_names(inst, inputs);
  {  // Regions of interest.
    Args a(true, true);
    define_double(*a.in, kOfxPropTime, {t});
    define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
    define_double(*a.in, kOfxImageEffectPropRegionOfInterest, {0, 0, double(s.width), double(s.height)}, 4);
    // The default asks for the whole frame of each input. Just the status is used afterwards.
    for (const auto &n : inputs) {
      define_double(*a.out, kOfxImageClipPropRoI_ + n, {0, 0, double(s.width), double(s.height)}, 4);
    }
    OfxStatus st = call_action(kOfxImageEffectActionGetRegionsOfInterest, &inst, a.in, a.out);
    if (!accepted(st)) {
      err = fail_text(kOfxImageEffectActionGetRegionsOfInterest, st);
      return false;
    }
  }
  // Sent only to effects that declare temporal access. The default is the current frame alone, as
  // the pair {t, t}; a dimension of 0 lets the plug-in answer with several ranges.
  if (get_int(*inst.props, kOfxImageEffectPropTemporalClipAccess)) {
    Args a(true, true);
    define_double(*a.in, kOfxPropTime, {t});
    for (const auto &n : inputs) define_double(*a.out, kOfxImageClipPropFrameRange_ + n, {t, t}, 0);
    OfxStatus st = call_action(kOfxImageEffectActionGetFramesNeeded, &inst, a.in, a.out);
    if (!accepted(st)) {
      err = fail_text(kOfxImageEffectActionGetFramesNeeded, st);
      return false;
    }
  }
  {  // Identity: the host copies the named clip instead of rendering.
    Args a(true, true);
    define_double(*a.in, kOfxPropTime, {t});
    define_string(*a.in, kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
    define_int(*a.in, kOfxImageEffectPropRenderWindow, {0, 0, pw, ph}, 4);
    define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
    define_string(*a.out, kOfxPropName, {""});
    define_double(*a.out, kOfxPropTime, {t});
    OfxStatus st = call_action(kOfxImageEffectActionIsIdentity, &inst, a.in, a.out);
    // Here kOfxStatOK means yes, it is an identity, while kOfxStatReplyDefault means go on and
    // render. That is why accepted() can't be used: it would merge the two.
    if (st == kOfxStatOK) {
      const std::string clip = get_string(*a.out, kOfxPropName);
      const double it = get_double(*a.out, kOfxPropTime, 0, t);
      ClipObj *c = inst.find_clip(clip);
      if (!c || clip == kOfxImageEffectOutputClipName) {
        err = "IsIdentity named '" + clip + "', which is not an input clip";
        return false;
      }
      if (!std::isfinite(it)) {
        err = "IsIdentity answered a time that is not finite";
        return false;
      }
      // Rounds to the nearest frame: 4.4 gives 4, 4.5 gives 5 and -0.6 gives -1. The range is
      // checked while the value is still a double, because converting a huge one to int is
      // undefined. With no source or a frame outside the sequence, the buffer stays as make_buffer
      // left it.
      const double rounded = std::floor(it + 0.5);
      std::shared_ptr<const FloatImage> img;
      if (c->source && rounded >= 0 && rounded < double(c->source->paths.size())) {
        if (!c->source->frame(int(rounded), img, err)) return false;
        FloatImage small;
        resample(*img, pw, ph, small);
        fill_from_float(out, small);
      }
      note = "identity of " + clip;
      return true;
    }
    if (st != kOfxStatReplyDefault) {
      err = fail_text(kOfxImageEffectActionIsIdentity, st);
      return false;
    }
  }
  Args a(true, false);
  define_double(*a.in, kOfxPropTime, {t});
  define_string(*a.in, kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
  define_int(*a.in, kOfxImageEffectPropRenderWindow, {0, 0, pw, ph}, 4);
  define_double(*a.in, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2);
  define_int(*a.in, kOfxImageEffectPropSequentialRenderStatus, {1});
  define_int(*a.in, kOfxImageEffectPropInteractiveRenderStatus, {0});
  define_int(*a.in, kOfxImageEffectPropRenderQualityDraft, {0});
  // Makes `out` the instance's output for the length of the Render action. call_action turns
  // escaped exceptions into statuses, so end_output is reached before a failure is examined.
  begin_output(inst, t, &out);
  OfxStatus st = call_action(kOfxImageEffectActionRender, &inst, a.in, nullptr);
  end_output(inst, &out);
  if (st == kOfxStatReplyDefault) {
    err = "Render returned kOfxStatReplyDefault, which the API does not allow for Render";
    return false;
  }
  if (st != kOfxStatOK) {
    err = fail_text(kOfxImageEffectActionRender, st);
    return false;
  }
  // Checked after Render has reported success, since that status says nothing about stray writes
  // beside the image rows.
  if (!out.guards_intact()) {
    err = "the plug-in wrote outside the output image (row padding or guard bytes changed)";
    return false;
  }
  return true;
}

// Undoes the steps in reverse: instance, Unload, descriptors, library. Each part is skipped if it
// was not reached, so this also serves after a failed start. With keep_loaded the library stays
// open and the plug-in stays chosen, ready for another load.
void finish(Session &s, bool keep_loaded) {
  if (s.instance) {
    call_action(kOfxActionDestroyInstance, s.instance.get(), nullptr, nullptr);
    // Has to be read before the reset below frees the instance's properties.
    if (get_pointer(*s.instance->props, kOfxPropInstanceData)) {
      trace("the instance data pointer was left set after DestroyInstance");
    }
    s.instance.reset();
  }
  if (s.loaded) {
    OfxStatus st = call_action(kOfxActionUnload, nullptr, nullptr, nullptr);
    if (!accepted(st)) warn("%s returned %s", kOfxActionUnload, status_name(st));
    s.loaded = false;
  }
  // Descriptors outlive Unload because the plug-in may still hold their handles until then.
  s.contexts.clear();
  s.root.reset();
  if (!keep_loaded) close_bundle(s.bundle);
}

}  // namespace ofxhost
