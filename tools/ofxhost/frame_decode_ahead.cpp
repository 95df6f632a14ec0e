#include "tools/ofxhost/frame_decode_ahead.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/objects.h"

namespace ofxhost {

namespace {

constexpr size_t kMaxSpares = 8;

// Reads frame index of the sequence and checks its size against the
// sequence's. Runs without the cache lock.
bool decode_checked(const FrameSource &src, int index, std::shared_ptr<FloatImage> img,
                    std::shared_ptr<const FloatImage> &out, std::string &err) {
  if (!img) img = std::make_shared<FloatImage>();
  const std::string &path = src.paths[static_cast<size_t>(index)];
  if (!read_image(path, *img, err)) return false;
  if (src.width && (img->width != src.width || img->height != src.height)) {
    err = path + ": frame is " + std::to_string(img->width) + "x" + std::to_string(img->height) +
          " but the sequence is " + std::to_string(src.width) + "x" + std::to_string(src.height);
    return false;
  }
  out = std::move(img);
  return true;
}

// Room for one more frame: frames behind the last one asked for go first
// (oldest first), then those furthest ahead. Under the cache lock.
void make_room(FrameSource &src, size_t frame_bytes, int last_asked) {
  const size_t limit = source_cache_frames(frame_bytes);
  while (!src.cache.empty() && src.cache.size() >= limit) {
    auto victim = src.cache.begin();
    if (victim->first >= last_asked) victim = std::prev(src.cache.end());
    // Only the cache holds it (every other holder copied it under the lock).
    if (src.ahead && victim->second.use_count() == 1 && src.ahead->spares.size() < kMaxSpares)
      src.ahead->spares.push_back(std::const_pointer_cast<FloatImage>(victim->second));
    src.cache.erase(victim);
  }
}

// Under the cache lock: a spare image to decode into, or null. Without
// spares, the oldest frame more than one behind the reader that only the
// cache holds is given up for it: a clip read frame after frame then runs on
// a few images' memory instead of touching fresh pages for every frame.
std::shared_ptr<FloatImage> take_spare(FrameSource &src) {
  if (!src.ahead) return nullptr;
  if (src.ahead->spares.empty()) {
    auto oldest = src.cache.begin();
    if (oldest == src.cache.end() || oldest->first >= src.ahead->last_asked - 1 || oldest->second.use_count() != 1)
      return nullptr;
    std::shared_ptr<FloatImage> img = std::const_pointer_cast<FloatImage>(oldest->second);
    src.cache.erase(oldest);
    return img;
  }
  std::shared_ptr<FloatImage> img = std::move(src.ahead->spares.back());
  src.ahead->spares.pop_back();
  return img;
}

// Under the cache lock.
void keep(FrameSource &src, int index, const std::shared_ptr<const FloatImage> &img, int last_asked) {
  make_room(src, img->rgba.size() * sizeof(float), last_asked);
  src.cache.emplace(index, img);
}

}  // namespace

size_t source_cache_frames(size_t frame_bytes) {
  const size_t budget = frame_bytes ? (size_t(512) << 20) / frame_bytes : 64;
  return std::max<size_t>(2, std::min<size_t>(64, budget));
}

int decode_ahead_threads(unsigned usable_cpus) {
  if (usable_cpus == 0) usable_cpus = 2;
  return static_cast<int>(std::min(4u, std::max(1u, usable_cpus / 2)));
}

int decode_ahead_depth(int threads, size_t frame_bytes) {
  // The frame asked for and the one before stay besides those ahead.
  const int room = static_cast<int>(source_cache_frames(frame_bytes)) - 2;
  const size_t in_budget = frame_bytes ? kDecodeAheadBytes / frame_bytes : size_t(64);
  const int bytes_room = static_cast<int>(std::min<size_t>(64, in_budget));
  return std::max(0, std::min({2 * threads, room, bytes_room}));
}

unsigned process_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

FrameDecodeAhead::FrameDecodeAhead(FrameSource &s, int thread_count, int ahead) : src(s), depth(ahead) {
  for (int t = 0; t < thread_count; ++t) threads.emplace_back([this] { loop(); });
}

FrameDecodeAhead::~FrameDecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(src.cache_mutex);
    stop = true;
    queue.clear();
  }
  landed.notify_all();
  for (std::thread &t : threads) t.join();
}

void FrameDecodeAhead::loop() {
  std::unique_lock<std::mutex> lock(src.cache_mutex);
  for (;;) {
    landed.wait(lock, [this] { return stop || !queue.empty(); });
    if (stop) return;
    const int index = queue.front();
    queue.pop_front();
    // Taken meanwhile, or fallen behind the reader: nothing to do.
    if (src.cache.count(index) || decoding.count(index) || index <= last_asked) continue;
    decoding.insert(index);
    std::shared_ptr<FloatImage> spare = take_spare(src);
    lock.unlock();
    std::shared_ptr<const FloatImage> img;
    std::string err;
    // A frame that fails here is decoded again by the reader, which reports it.
    const bool ok = decode_checked(src, index, std::move(spare), img, err);
    lock.lock();
    decoding.erase(index);
    if (ok && !stop && index >= last_asked) keep(src, index, img, last_asked);
    landed.notify_all();
  }
}

bool serve_source_frame(FrameSource &src, int index, std::shared_ptr<const FloatImage> &out, std::string &err) {
  std::unique_lock<std::mutex> lock(src.cache_mutex);
  FrameDecodeAhead *ahead = src.ahead.get();
  // The frame after the last one asked for, or the last one asked for again:
  // a reader coming back to the frame it had (an analysis starting on the
  // frame the host showed) is about to go on from there.
  const bool sequential = ahead && (index == ahead->last_asked + 1 || index == ahead->last_asked);
  if (ahead) ahead->last_asked = index;
  for (;;) {
    auto it = src.cache.find(index);
    if (it != src.cache.end()) {
      out = it->second;
      break;
    }
    if (ahead && ahead->decoding.count(index)) {
      ahead->landed.wait(lock);
      continue;
    }
    if (ahead) ahead->decoding.insert(index);
    std::shared_ptr<FloatImage> spare = take_spare(src);
    lock.unlock();
    std::shared_ptr<const FloatImage> img;
    const bool ok = decode_checked(src, index, std::move(spare), img, err);
    lock.lock();
    if (ahead) {
      ahead->decoding.erase(index);
      ahead->landed.notify_all();
    }
    if (!ok) return false;
    keep(src, index, img, ahead ? ahead->last_asked : index);
    out = img;
    break;
  }
  if (sequential && ahead->depth > 0) {
    const int n = static_cast<int>(src.paths.size());
    for (int j = index + 1; j <= index + ahead->depth && j < n; ++j)
      if (!src.cache.count(j) && !ahead->decoding.count(j) &&
          std::find(ahead->queue.begin(), ahead->queue.end(), j) == ahead->queue.end())
        ahead->queue.push_back(j);
    ahead->landed.notify_all();
  }
  return true;
}

}  // namespace ofxhost
