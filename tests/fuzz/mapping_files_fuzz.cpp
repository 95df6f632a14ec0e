// The landmark mapping archives (Sapiens key points and pins to head-model
// vertices), the silhouette head-vertex list and the lip-seam rig, each read
// from the same archive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
#include "model/vez_model.h"
#include "solve/kx2_sil_contain.h"
#include "solve/lip_seam_rig.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kx2::VezModel* model = [] {
        auto* m = new kx2::VezModel();
        m->template_verts.setZero(kx2::kVezVerts, 3);
        return m;
    }();
    const std::string path = kx2fuzz::input_file("mapping.npz", data, size);
    if (path.empty()) return 0;
    std::string error;
    kx2::load_sapiens_lm_mapping(path, *model, error);
    kx2::load_pin_lm_mapping(path, error);
    kx2::load_sil_head_vertices(path, error);
    kx2::load_lip_seam_rig(path, error);
    return 0;
}
