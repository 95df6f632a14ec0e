// Frames of an input sequence decoded ahead of the plug-in's requests on
// threads of the host's own, as a real host's cache reads ahead: a clip read
// frame after frame finds its next frames decoded already.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/ofxhost/pixels.h"

namespace ofxhost {

struct FrameSource;

// The decode-ahead threads of one FrameSource. Everything here is guarded by
// the source's cache_mutex.
struct FrameDecodeAhead {
  FrameDecodeAhead(FrameSource &src, int threads, int depth);
  ~FrameDecodeAhead();  // stops and joins the threads
  FrameDecodeAhead(const FrameDecodeAhead &) = delete;
  FrameDecodeAhead &operator=(const FrameDecodeAhead &) = delete;

  FrameSource &src;
  const int depth;            // frames decoded ahead of the last one asked for
  std::condition_variable landed;  // a decode finished (or failed)
  std::set<int> decoding;     // frames a thread has taken
  std::deque<int> queue;      // frames waiting for a thread
  // Frames the cache let go of that nobody else held: decoded into again,
  // so that a frame costs no fresh pages.
  std::vector<std::shared_ptr<FloatImage>> spares;
  // The host's own check of frame 0 counts as a sequential read: decoding
  // ahead starts as soon as the clip is opened.
  int last_asked = -1;
  bool stop = false;
  std::vector<std::thread> threads;

 private:
  void loop();
};

// FrameSource::frame: the cached frame, the one a decode-ahead thread is
// decoding (waited for), or decoded here. A frame asked for right after the
// one before it, or asked for again right after itself, queues the next
// frames for the decode-ahead threads.
bool serve_source_frame(FrameSource &src, int index, std::shared_ptr<const FloatImage> &out, std::string &err);

// How many frames of frame_bytes each the source keeps: at most 64 and
// about 512 MB of them, never fewer than 2.
size_t source_cache_frames(size_t frame_bytes);

// Decode-ahead threads for a process that may run on `usable_cpus` (0
// unknown), and how far ahead they go for frames of frame_bytes each (0: no
// decode ahead): two frames a thread, within the cache and within
// kDecodeAheadBytes of frames ahead.
int decode_ahead_threads(unsigned usable_cpus);
int decode_ahead_depth(int threads, size_t frame_bytes);
constexpr size_t kDecodeAheadBytes = size_t(192) << 20;

// The CPUs this process may run on (its affinity mask, as taskset and
// container limits set it), else the machine's hardware threads; 0 unknown.
unsigned process_cpu_count();

}  // namespace ofxhost
