// Stable text dumps of descriptors and instance state, for golden files.
#pragma once

#include <cstdio>

#include "tools/ofxhost/session.h"

namespace ofxhost {

void dump_descriptors(FILE *f, const Session &s);
void dump_instance(FILE *f, const Session &s, bool show_keys);

}  // namespace ofxhost
