#pragma once
// The landmark and pin vertex mappings that the shared head-model loader
// reads once the model is in place (kept under this name for its includers).
#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
