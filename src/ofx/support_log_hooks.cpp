#include "src/ofx/support/ofxs_core.h"

// The layer writes no log of its own: the adapter keeps its own scan log and
// the framework's diagnostic log.
namespace OFX {
namespace Log {
void print(const char*, ...) {}
void error(bool, const char*, ...) {}
void warning(bool, const char*, ...) {}
void indent() {}
void outdent() {}
}  // namespace Log
}  // namespace OFX
