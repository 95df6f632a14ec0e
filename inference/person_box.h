// Detection records the engine hands out: person, head and face boxes in
// frame pixels, the head box of one person and the click-to-pick entry.
#pragma once

#include <cstdint>

namespace kx2 {

// One detection. Person and head detectors leave the key points zero; the
// face detector fills the five points in the alignment template's order.
struct PersonBox {
    float x0 = 0.f, y0 = 0.f, x1 = 0.f, y1 = 0.f;
    float score = 0.f;
    float kpt_x[5] = {0.f, 0.f, 0.f, 0.f, 0.f};
    float kpt_y[5] = {0.f, 0.f, 0.f, 0.f, 0.f};
    int32_t has_kpts = 0;
};

// Head box of one person; person_index points into the list the producing
// operation worked on.
struct HeadBox {
    float x0 = 0.f, y0 = 0.f, x1 = 0.f, y1 = 0.f;
    float score = 0.f;
    int32_t person_index = 0;
};

struct PickCandidate {
    PersonBox person;
    HeadBox head;
    bool has_head = false;
};

}  // namespace kx2
