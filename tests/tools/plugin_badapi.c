/* A bundle whose plug-in record names an API this host does not speak. */
#include <stddef.h>

#include "src/ofx/abi/ofx_abi.h"

static void set_host(OfxHost *host) { (void)host; }
static OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle in,
                            OfxPropertySetHandle out) {
  (void)action;
  (void)handle;
  (void)in;
  (void)out;
  return kOfxStatReplyDefault;
}
static OfxPlugin g_plugin = {"OfxSomeOtherAPI", 3, "org.kadrix.test.badapi", 1, 0, set_host, main_entry};

OFX_ABI_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }
OFX_ABI_EXPORT OfxPlugin *OfxGetPlugin(int nth) { return nth == 0 ? &g_plugin : NULL; }
