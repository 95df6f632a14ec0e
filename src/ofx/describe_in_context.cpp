/*
 * Tells an OpenFX host which clips and parameters the plugin has in one context. describeInContext
 * defines the clips first, then the page and the about group, lets the plugin work out its hidden
 * and disabled sets, and last walks g_params, sending one entry at a time through
 * define_effect_param and its helpers. The walk shares a stack of open groups, so the order of
 * g_params decides the nesting. The colour fallback flag set here is read again when an instance
 * fetches its colours.
 */
#include <cstdio>
#include <exception>

#include "src/ofx/adapter_state.h"
#include "src/ofx/plugin_factory.h"

namespace hostweave {
namespace ofx {

namespace {

void set_common(OFX::ParamDescriptor& p, const ParamDef& def) {
  p.setLabels(def.label, def.label, def.label);
  p.setScriptName(def.id);
  if (!def.tooltip.empty()) p.setHint(def.tooltip);
}

// Tries an RGB parameter first and turns to RGBA once the host has thrown on one. The flag is
// global, so later colours skip the attempt, and populateGpuParams uses it to choose the fetch
// call that matches. The result may be null, which define_effect_param takes as nothing to finish.
OFX::ParamDescriptor* define_color(OFX::ImageEffectDescriptor& desc, const ParamDef& def) {
  if (g_ofx_color_rgba_fallback) {
    auto* p = desc.defineRGBAParam(def.id);
    if (p) p->setDefault(def.color_r, def.color_g, def.color_b, def.color_a);
    return p;
  }
  OFX::RGBParamDescriptor* rgb = nullptr;
  try {
    rgb = desc.defineRGBParam(def.id);
  } catch (const std::exception& e) {
    g_ofx_color_rgba_fallback = true;
    scan_log("defineRGBParam('%s') rejected by host (%s) -> RGBA fallback for all colour params", def.id.c_str(),
             e.what());
  } catch (...) {
    g_ofx_color_rgba_fallback = true;
    scan_log("defineRGBParam('%s') rejected by host -> RGBA fallback for all colour params", def.id.c_str());
  }
  // RGB holds no alpha, so def.color_a is dropped here; populateGpuParams fills in 1 instead.
  if (rgb) {
    rgb->setDefault(def.color_r, def.color_g, def.color_b);
    return rgb;
  }
  auto* p = desc.defineRGBAParam(def.id);
  if (p) p->setDefault(def.color_r, def.color_g, def.color_b, def.color_a);
  return p;
}

// Defines one entry; returns the descriptor to finish, or null for kinds that
// make no parameter. Groups are pushed and popped on the stack here.
OFX::ParamDescriptor* define_entry(OFX::ImageEffectDescriptor& desc, const ParamDef& def,
                                   std::vector<OFX::GroupParamDescriptor*>& groups, bool& is_group) {
  is_group = false;
  switch (def.type) {
    case ParamType::Float: {
      auto* p = desc.defineDoubleParam(def.id);
      p->setDefault(def.float_default);
      p->setRange(def.float_min, def.float_max);
      p->setIncrement(def.float_step);
      // The slider range is set apart from the hard range, so the slider can cover less than the
      // values the host accepts.
      p->setDisplayRange(display_bound(def.float_slider_min, def.float_min),
                         display_bound(def.float_slider_max, def.float_max));
      return p;
    }
    case ParamType::Int: {
      auto* p = desc.defineIntParam(def.id);
      p->setDefault(def.int_default);
      p->setRange(def.int_min, def.int_max);
      p->setDisplayRange(static_cast<int>(display_bound(def.int_slider_min, def.int_min)),
                         static_cast<int>(display_bound(def.int_slider_max, def.int_max)));
      return p;
    }
    case ParamType::Bool: {
      auto* p = desc.defineBooleanParam(def.id);
      p->setDefault(def.bool_default);
      return p;
    }
    case ParamType::Choice: {
      auto* p = desc.defineChoiceParam(def.id);
      // The host stores the position in this list, so a new order of options changes what saved
      // projects select.
      for (const std::string& o : def.choice.options) p->appendOption(o, "");
      p->setDefault(def.choice.default_index);
      return p;
    }
    case ParamType::Color: return define_color(desc, def);
    case ParamType::Point2D: {
      auto* p = desc.defineDouble2DParam(def.id);
      p->setDefault(def.point_x, def.point_y);
      return p;
    }
    case ParamType::Point3D: {
      auto* p = desc.defineDouble3DParam(def.id);
      p->setDefault(def.point3d_x, def.point3d_y, def.point3d_z);
      return p;
    }
    case ParamType::Angle: {
      auto* p = desc.defineDoubleParam(def.id);
      p->setDoubleType(OFX::DoubleTypeEnum::eAngle);
      p->setDefault(def.angle_default);
      // Angles get a fixed range of one full turn each way; the entry's own float limits are not
      // used.
      p->setRange(-360, 360);
      p->setDisplayRange(-360, 360);
      return p;
    }
    case ParamType::Text: {
      auto* p = desc.defineStringParam(def.id);
      p->setDefault(def.text_default);
      return p;
    }
    case ParamType::FilePath: {
      auto* p = desc.defineStringParam(def.id);
      p->setStringType(OFX::StringTypeEnum::eFilePath);
      p->setDefault(def.text_default);
      return p;
    }
    case ParamType::Button: return desc.definePushButtonParam(def.id);
    case ParamType::GroupBegin: {
      auto* g = desc.defineGroupParam(def.id);
      g->setLabels(def.label, def.label, def.label);
      g->setOpen(!def.collapsed);
      // Tells the caller to leave out the script name and page entry, and to push the group once
      // its own parent is set.
      is_group = true;
      return g;
    }
    case ParamType::GroupEnd:
      // An end without an open group is ignored, since pop_back on an empty vector is undefined.
      if (!groups.empty()) groups.pop_back();
      return nullptr;
    // Neither kind is handled here: layers have already become clips in describeInContext, and
    // arbitrary data is dealt with in define_effect_param before this call.
    case ParamType::Layer:
    case ParamType::Arbitrary:
      return nullptr;
  }
  return nullptr;
}

// Defines one entry, then sets its state, parent and page. With group A open and group B starting,
// B gets A as parent, and the entries that follow get B until its end pops it.
void define_effect_param(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page, const ParamDef& def,
                         std::vector<OFX::GroupParamDescriptor*>& groups, const std::set<std::string>& hidden,
                         const std::set<std::string>& disabled) {
  // Arbitrary data is kept as text in a secret string. The early return comes before the parent
  // and page steps, so this parameter has no group and is not listed on the page.
  if (def.type == ParamType::Arbitrary) {
    auto* p = desc.defineStringParam(def.id);
    set_common(*p, def);
    p->setDefault("");
    p->setIsSecret(true);
    // Strings hold one value unless they ask to animate; a host that can
    // keep one record per time only does so for a string declared animating.
    if (host_animates_strings()) p->setAnimates(true);
    return;
  }
  bool is_group = false;
  OFX::ParamDescriptor* p = define_entry(desc, def, groups, is_group);
  if (!p) return;
  if (is_group) {
    // Groups carry labels but no script name or hint.
  } else {
    set_common(*p, def);
  }
  if (hidden.count(def.id)) p->setIsSecret(true);
  if (disabled.count(def.id)) p->setEnabled(false);
  if (!groups.empty()) p->setParent(*groups.back());
  // Pages list plain parameters only; groups reach the page through their
  // children, as the standard asks.
  if (!is_group) page.addChild(*p);
  // Pushed last, because a group already on the stack at setParent would become its own parent.
  // The cast holds since is_group is set just for what defineGroupParam returned.
  if (is_group) groups.push_back(static_cast<OFX::GroupParamDescriptor*>(p));
}

}  // namespace

void HostweaveOFXPluginFactory::describeInContext(OFX::ImageEffectDescriptor& desc, OFX::ContextEnum context) {
  const bool filter = context == OFX::eContextFilter;
  // The phase is marked ok by the last statement below, so a throw on the way leaves it unmarked.
  ScanPhase phase(filter ? "describeInContext(filter)" : "describeInContext(general/other)");
  EnsureParamsCached();
  Plugin* plugin = GetPlugin();

  OFX::ClipDescriptor* src = desc.defineClip("Source");
  src->addSupportedComponent(OFX::ePixelComponentRGBA);
  // Follows the same flag that getFramesNeeded tests, so frames at other times are requested only
  // from a clip declared for it.
  src->setTemporalClipAccess(g_has_temporal);
  src->setSupportsTiles(false);
  src->setIsMask(false);
  for (const ParamDef& def : g_params) {
    if (def.type != ParamType::Layer) continue;
    OFX::ClipDescriptor* c = desc.defineClip(def.id);
    c->addSupportedComponent(OFX::ePixelComponentRGBA);
    c->addSupportedComponent(OFX::ePixelComponentAlpha);
    c->setTemporalClipAccess(false);
    c->setSupportsTiles(false);
    // The Filter context only allows optional extra inputs.
    c->setOptional(filter ? true : def.layer_optional);
    c->setIsMask(def.layer_is_mask);
    c->setLabels(def.label, def.label, def.label);
  }
  OFX::ClipDescriptor* out = desc.defineClip("Output");
  out->addSupportedComponent(OFX::ePixelComponentRGBA);
  out->setSupportsTiles(false);

  OFX::PageParamDescriptor* page = desc.definePageParam("Controls");

  const PluginInfo info = plugin->info();
  std::string about = info.name + " by " + info.vendor;
  // A year of 0 or less is left out, which gives just "Name by Vendor".
  if (info.year > 0) about += " " + std::to_string(info.year);
  OFX::GroupParamDescriptor* about_group = desc.defineGroupParam("__hw_about");
  about_group->setLabels("About", "About", "About");
  about_group->setOpen(false);
  OFX::PushButtonParamDescriptor* visit = desc.definePushButtonParam("__hw_visit_website");
  visit->setLabels("Orwick", "Orwick", "Orwick");
  visit->setHint(about + " \xE2\x80\x94 " + info.website_url);
  visit->setParent(*about_group);
  page->addChild(*visit);
  OFX::PushButtonParamDescriptor* tip = desc.definePushButtonParam("__hw_tipjar");
  tip->setLabels("Tip Jar", "Tip Jar", "Tip Jar");
  tip->setHint("If you enjoy this plugin, consider leaving a tip!");
  tip->setParent(*about_group);
  page->addChild(*tip);

  // Emptied first, so that update_param_ui starts with no values from an instance and the sets
  // hold only what it adds now.
  plugin->current_params.clear();
  plugin->disabled_params.clear();
  plugin->hidden_params.clear();
  // A throw here does not stop the description; the parameters are then defined with whatever the
  // sets hold by that point.
  try {
    plugin->update_param_ui();
  } catch (...) {
  }
  const std::set<std::string> hidden = plugin->hidden_params;
  const std::set<std::string> disabled = plugin->disabled_params;

  std::vector<OFX::GroupParamDescriptor*> groups;
  for (const ParamDef& def : g_params) {
    try {
      define_effect_param(desc, *page, def, groups, hidden, disabled);
    } catch (const std::exception& e) {
      scan_log("describeInContext: defining param '%s' FAILED: %s", def.id.c_str(), e.what());
      // Logged with the id and passed on, so one entry that cannot be defined ends the whole
      // description.
      throw;
    } catch (...) {
      scan_log("describeInContext: defining param '%s' FAILED: unknown exception", def.id.c_str());
      throw;
    }
  }

  const PluginInfo info2 = plugin->info();
  char version[64];
  // snprintf cuts the text to 63 characters and a closing null if it is too long.
  std::snprintf(version, sizeof(version), "v%d.%d.%d %s", info2.version_major, info2.version_minor,
                info2.version_patch, build_date());
  OFX::StringParamDescriptor* v = desc.defineStringParam("__hw_version");
  v->setLabels("Version", "Version", "Version");
  v->setScriptName("__hw_version");
  v->setDefault(version);
  v->setEnabled(false);
  // Not saved with the project, so an old project shows the version of the running build and not
  // the one it was saved with.
  v->setIsPersistant(false);
  page->addChild(*v);
  phase.ok();
}

}  // namespace ofx
}  // namespace hostweave
