/*
 * Prints descriptors and instance state as indented text and only reads the session. Contexts,
 * clips and parameters come out in the order their containers give, while dump_props sorts the
 * property names of each set, so that order does not depend on the container. Properties the
 * plug-in did not set are left out unless the caller asks for them by name.
 */
#include "tools/ofxhost/dump.h"

#include <algorithm>
#include <set>

namespace ofxhost {
namespace {

// Properties always shown for a parameter, whatever the plug-in set.
const char *const kParamCore[] = {kOfxPropLabel, kOfxParamPropParent, kOfxParamPropSecret, kOfxParamPropEnabled,
                                  kOfxParamPropDefault, kOfxParamPropAnimates};

// `always` holds names to print even when plugin_set is false. A name in it that the set lacks is
// ignored, since the loop runs over the properties that exist.
void dump_props(FILE *f, const PropertySet &ps, const char *indent, std::set<std::string> always) {
  std::vector<std::string> names;
  for (const auto &kv : ps.props) {
    if (kv.second.plugin_set || always.count(kv.first)) names.push_back(kv.first);
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    fprintf(f, "%s%s = %s\n", indent, n.c_str(), format_prop(ps.props.at(n)).c_str());
  }
}

}  // namespace

void dump_descriptors(FILE *f, const Session &s) {
  const OfxPlugin *p = s.bundle.plugin;
  fprintf(f, "plugin %s %u.%u\n", p->pluginIdentifier, p->pluginVersionMajor, p->pluginVersionMinor);
  fprintf(f, "effect\n");
  dump_props(f, *s.root->props, "  ", {});
  for (const auto &kv : s.contexts) {
    const EffectObj &e = *kv.second;
    // A context without a recorded status is still listed, with "?" in place of the status name.
    auto st = s.context_status.find(kv.first);
    fprintf(f, "context %s %s\n", kv.first.c_str(),
            st == s.context_status.end() ? "?" : status_name(st->second));
    for (const auto &c : e.clips) {
      fprintf(f, "  clip %s\n", c->name.c_str());
      dump_props(f, *c->props, "    ", {kOfxImageEffectPropSupportedComponents, kOfxImageClipPropOptional});
    }
    std::set<std::string> core(std::begin(kParamCore), std::end(kParamCore));
    for (const auto &prm : e.params.params) {
      fprintf(f, "  param %s %s\n", prm->name.c_str(), prm->type.c_str());
      std::set<std::string> always;
      for (const auto &n : core) {
        if (prm->props->props.count(n)) always.insert(n);
      }
      dump_props(f, *prm->props, "    ", always);
    }
  }
}

void dump_instance(FILE *f, const Session &s, bool show_keys) {
  if (!s.instance) return;
  const EffectObj &e = *s.instance;
  fprintf(f, "instance %s\n", e.context.c_str());
  for (const auto &p : e.params.params) {
    fprintf(f, "  param %s secret=%d enabled=%d", p->name.c_str(), get_int(*p->props, kOfxParamPropSecret),
            get_int(*p->props, kOfxParamPropEnabled, 0, 1));
    // Parameters of kind None end their line after the two flags. For the others the value is
    // taken at the host's current time, so an animated one changes with it.
    if (p->kind != ValueKind::None) {
      fprintf(f, " keys=%zu value=%s", p->keys.size(), format_value(*p, param_value_at(*p, config().current_time.load())).c_str());
    }
    fprintf(f, "\n");
    if (show_keys) {
      for (const auto &kv : p->keys) {
        fprintf(f, "    @%s = %s\n", format_double(kv.first).c_str(), format_value(*p, kv.second).c_str());
      }
    }
  }
}

}  // namespace ofxhost
