/* Everything of the OpenFX C ABI we declare, in one include. */
#ifndef KX2_OFX_ABI_ALL_H
#define KX2_OFX_ABI_ALL_H

#include "ofx_core.h"
#include "ofx_property.h"
#include "ofx_param.h"
#include "ofx_image_effect.h"
#include "ofx_interact.h"
#include "ofx_memory.h"
#include "ofx_multithread.h"
#include "ofx_message.h"
#include "ofx_progress.h"

#endif /* KX2_OFX_ABI_ALL_H */
