// Pass 1's host side (run_pass1 in own_path_run.h) and the batch size the
// run opens its frame source with.
#pragma once

#include <thread>

namespace kx2 {

class Kx2Engine;

// While it lives, the dense network's buffers are kept from frame to frame:
// Pass 1's runs write their maps (24 MB a frame at 518 x 518) into those of
// frames already done rather than into fresh memory, whose first touch costs
// more than the network's run. With make_ahead, a first batch's buffers are
// made on a thread of its own meanwhile (Analyze makes one before its
// pre-pass, which keeps the host thread busy and the cores idle). Its end
// waits for that thread and frees what is kept.
class DenseBufferKeeping {
public:
    DenseBufferKeeping(Kx2Engine* engine, int frames, bool make_ahead);
    ~DenseBufferKeeping();
    DenseBufferKeeping(const DenseBufferKeeping&) = delete;
    DenseBufferKeeping& operator=(const DenseBufferKeeping&) = delete;

private:
    Kx2Engine* engine_;
    std::thread maker_;
};

// Frames per Pass 1 batch: 1 in landmark-led runs, else the hardware
// threads (at least 1).
int pass1_batch_size(bool landmark_led);

}  // namespace kx2
