// The exported entry points of an OpenFX bundle built on our layer.
#include <string>
#include <vector>

#include "src/ofx/support/ofxs_effect.h"

namespace {

struct PluginRecord {
  std::string identifier;
  OfxPlugin record;
};

std::vector<PluginRecord>* g_records = nullptr;

void set_host(OfxHost* host) { OFX::Private::setHost(host); }

std::vector<PluginRecord>& records() {
  if (!g_records) {
    auto* list = new std::vector<PluginRecord>();
    OFX::PluginFactoryArray factories;
    OFX::Plugin::getPluginIDs(factories);
    list->reserve(factories.size());
    for (OFX::PluginFactory* f : factories) {
      list->push_back(PluginRecord{f->getID(), OfxPlugin{}});
      PluginRecord& r = list->back();
      r.record.pluginApi = kOfxImageEffectPluginApi;
      r.record.apiVersion = 1;
      r.record.pluginVersionMajor = f->getMajorVersion();
      r.record.pluginVersionMinor = f->getMinorVersion();
      r.record.setHost = &set_host;
      r.record.mainEntry = f->getMainEntry();
    }
    // Identifiers point into the list only once it no longer moves.
    for (PluginRecord& r : *list) r.record.pluginIdentifier = r.identifier.c_str();
    g_records = list;
  }
  return *g_records;
}

}  // namespace

OFX_ABI_EXPORT int OfxGetNumberOfPlugins(void) {
  try {
    return static_cast<int>(records().size());
  } catch (...) {
    return 0;
  }
}

OFX_ABI_EXPORT OfxPlugin* OfxGetPlugin(int nth) {
  try {
    std::vector<PluginRecord>& list = records();
    if (nth < 0 || static_cast<size_t>(nth) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(nth)].record;
  } catch (...) {
    return nullptr;
  }
}
