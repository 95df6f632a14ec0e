// The exported entry points of an OpenFX bundle built on our layer.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "src/ofx/support/ofxs_effect.h"

namespace {

// The records the host holds while the binary is loaded, across its Unload
// and a later Load: plain storage of the image, with no heap block to leak
// when the host unmaps it and nothing destroyed at exit.
constexpr int kMaxPlugins = 8;
constexpr size_t kMaxIdentifier = 256;
struct Records {
  int count = -1;  // -1 until the factories are asked
  char identifiers[kMaxPlugins][kMaxIdentifier];
  OfxPlugin plugins[kMaxPlugins];
};
Records g_records;
std::mutex g_records_mutex;

void set_host(OfxHost* host) { OFX::Private::setHost(host); }

Records& records() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  if (g_records.count < 0) {
    OFX::PluginFactoryArray factories;
    OFX::Plugin::getPluginIDs(factories);
    int n = 0;
    for (OFX::PluginFactory* f : factories) {
      const std::string id = f->getID();
      if (n == kMaxPlugins || id.size() >= kMaxIdentifier) continue;
      std::memcpy(g_records.identifiers[n], id.c_str(), id.size() + 1);
      OfxPlugin& r = g_records.plugins[n];
      r.pluginApi = kOfxImageEffectPluginApi;
      r.apiVersion = 1;
      r.pluginIdentifier = g_records.identifiers[n];
      r.pluginVersionMajor = f->getMajorVersion();
      r.pluginVersionMinor = f->getMinorVersion();
      r.setHost = &set_host;
      r.mainEntry = f->getMainEntry();
      ++n;
    }
    g_records.count = n;
  }
  return g_records;
}

}  // namespace

OFX_ABI_EXPORT int OfxGetNumberOfPlugins(void) {
  try {
    return records().count;
  } catch (...) {
    return 0;
  }
}

OFX_ABI_EXPORT OfxPlugin* OfxGetPlugin(int nth) {
  try {
    Records& list = records();
    if (nth < 0 || nth >= list.count) return nullptr;
    return &list.plugins[nth];
  } catch (...) {
    return nullptr;
  }
}
