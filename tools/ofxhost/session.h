// One plug-in driven through its life: bundle loading, load and describe,
// instances, user edits, button presses and frame renders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/ofxhost/objects.h"

namespace ofxhost {

struct Bundle {
  std::string dir;     // the NAME.ofx.bundle folder
  std::string binary;  // Contents/Linux-x86-64/NAME.ofx
  void *dl = nullptr;
  int count = 0;
  OfxPlugin *plugin = nullptr;
};

// Opens the bundle's binary and checks its entry points and plug-in records.
bool open_bundle(const std::string &dir, Bundle &b, std::string &err);
// Picks a plug-in by identifier or index ("" = the first).
bool choose_plugin(Bundle &b, const std::string &which, std::string &err);
void close_bundle(Bundle &b);

const char *status_name(OfxStatus st);

struct Session {
  Bundle bundle;
  std::unique_ptr<EffectObj> root;
  std::map<std::string, std::unique_ptr<EffectObj>> contexts;  // describe-in-context handles
  std::map<std::string, OfxStatus> context_status;
  std::unique_ptr<EffectObj> instance;
  std::map<std::string, std::unique_ptr<FrameSource>> inputs;  // clip name -> frames
  int width = 0;                                               // project size in pixels
  int height = 0;
  int duration = 1;
  bool loaded = false;
  std::string load_state;  // project state restored into the instance before CreateInstance
};

OfxStatus call_action(const char *action, const void *handle, PropertySet *in, PropertySet *out);

// Gives the session its input frames; fixes project size and duration.
bool add_input(Session &s, const std::string &clip, const std::string &path, std::string &err);
bool load_and_describe(Session &s, std::string &err);
std::vector<std::string> plugin_contexts(const Session &s);
bool describe_in_context(Session &s, const std::string &ctx, std::string &err);
bool create_instance(Session &s, const std::string &ctx, std::string &err);
bool user_set(Session &s, const std::string &assignment, std::string &err);
// What a host sends before it saves a project: the effect writes out what it holds.
bool sync_private_data(Session &s, std::string &err);
bool press(Session &s, const std::string &name, std::string &err);
bool begin_sequence(Session &s, int first, int last, std::string &err);
bool end_sequence(Session &s, int first, int last, std::string &err);
// Renders one frame into `out` (allocated here at the Output clip's depth).
bool render_frame(Session &s, int frame, PixelBuffer &out, std::string &note, std::string &err);
// Destroys the instance and unloads; safe to call more than once.
void finish(Session &s, bool keep_loaded);

}  // namespace ofxhost
