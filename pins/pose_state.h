// The pose state and projector live in pins/pin_pose_state.h.
#pragma once
#include "pins/pin_pose_state.h"
