// The smaller suites (memory, multi-thread, message, progress, time line,
// interact), the host property set and fetchSuite.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/ofxhost/diag.h"
#include "tools/ofxhost/objects.h"

namespace ofxhost {
namespace {

// ---- memory -----------------------------------------------------------------------
OfxStatus memoryAlloc(void *, size_t n, void **out) {
  // Every entry point here reports bad arguments through its status, since a plug-in calls it
  // across a C interface. A failed allocation leaves the caller's pointer untouched.
  if (!out) return kOfxStatErrValue;
  // The ceiling is 2^36 bytes, or 64 GiB. A request of exactly that size still goes to the
  // allocator, one byte more is refused here. A negative size converted to size_t becomes huge and
  // ends here too.
  if (n > (size_t(1) << 36)) return kOfxStatErrMemory;
  void *p = nullptr;
  // A zero-byte request is raised to one byte, so success yields a real block that can be passed
  // to memoryFree. Blocks are aligned to 16 bytes.
  if (posix_memalign(&p, 16, n ? n : 1) != 0) return kOfxStatErrMemory;
  *out = p;
  return kOfxStatOK;
}
OfxStatus memoryFree(void *p) {
  // Memory from posix_memalign is released with free, which accepts null, so freeing a null
  // pointer also reports OK.
  free(p);
  return kOfxStatOK;
}
const OfxMemorySuiteV1 kMemorySuite = {memoryAlloc, memoryFree};

// ---- multi-thread ---------------------------------------------------------------------
thread_local unsigned t_thread_index = 0;
// True while this thread is running a function handed to multiThread. It backs
// multiThreadIsSpawnedThread and lets multiThread refuse nested calls.
thread_local bool t_spawned = false;

// Runs func n times in parallel and returns when all the runs have ended. func returns nothing, so
// a failure inside it must travel through arg; the status covers only whether the call was
// accepted.
OfxStatus multiThread(OfxThreadFunctionV1 *func, unsigned int n, void *arg) {
  if (!func) return kOfxStatErrValue;
  // A worker that asks for more threads is turned away rather than multiplying them: 16 workers
  // each starting 16 would make 256.
  if (t_spawned) return kOfxStatErrExists;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  if (n == 0) n = cpus;
  // The count passed to func is the capped one. A request for 1000 runs indices 0 to 255 with n =
  // 256, so func must divide its work by the n it receives, not by the number it asked for.
  n = std::min(n, 256u);
  // A single run stays on the calling thread. The flag is raised around the call so that func sees
  // the same rules as on a real worker, and is lowered afterwards because this thread outlives the
  // call. The index needs no change, being 0 already.
  if (n == 1) {
    t_spawned = true;
    func(0, 1, arg);
    t_spawned = false;
    return kOfxStatOK;
  }
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned k = 0; k < n; ++k) {
    // The capture is by value because k moves on while the threads start. Thread-local variables
    // begin fresh in each new thread, so index and flag are set there, before func can query them.
    threads.emplace_back([=] {
      t_thread_index = k;
      t_spawned = true;
      func(k, n, arg);
    });
  }
  // Joining keeps arg, which may point into the caller's stack, valid for every worker. A
  // std::thread destroyed while still joinable would end the process.
  for (auto &t : threads) t.join();
  return kOfxStatOK;
}
OfxStatus multiThreadNumCPUs(unsigned int *n) {
  if (!n) return kOfxStatErrValue;
  *n = std::max(1u, std::thread::hardware_concurrency());
  return kOfxStatOK;
}
// Outside a multiThread run the index is 0, the same value the first worker gets;
// multiThreadIsSpawnedThread tells the two apart.
OfxStatus multiThreadIndex(unsigned int *i) {
  if (!i) return kOfxStatErrValue;
  *i = t_thread_index;
  return kOfxStatOK;
}
int multiThreadIsSpawnedThread() { return t_spawned ? 1 : 0; }

// A counted lock that any thread may release, as the suite's lock count allows.
struct HostMutex {
  // Recursive so that one thread can hold several locks at once. With a plain mutex, the loop in
  // mutexCreate would hang on its second pass.
  std::recursive_mutex m;
};
OfxStatus mutexCreate(OfxMutexHandle *out, int lock_count) {
  if (!out) return kOfxStatErrValue;
  auto *hm = new HostMutex;
  // With a count of zero or less the loop does not run and the mutex starts unlocked.
  for (int k = 0; k < lock_count; ++k) hm->m.lock();
  *out = reinterpret_cast<OfxMutexHandle>(hm);
  return kOfxStatOK;
}
OfxStatus mutexDestroy(const OfxMutexHandle m) {
  if (!m) return kOfxStatErrBadHandle;
  delete reinterpret_cast<HostMutex *>(m);
  return kOfxStatOK;
}
OfxStatus mutexLock(const OfxMutexHandle m) {
  if (!m) return kOfxStatErrBadHandle;
  reinterpret_cast<HostMutex *>(m)->m.lock();
  return kOfxStatOK;
}
OfxStatus mutexUnLock(const OfxMutexHandle m) {
  if (!m) return kOfxStatErrBadHandle;
  reinterpret_cast<HostMutex *>(m)->m.unlock();
  return kOfxStatOK;
}
OfxStatus mutexTryLock(const OfxMutexHandle m) {
  if (!m) return kOfxStatErrBadHandle;
  // kOfxStatFailed here means the lock was not obtained; the call never waits.
  return reinterpret_cast<HostMutex *>(m)->m.try_lock() ? kOfxStatOK : kOfxStatFailed;
}
const OfxMultiThreadSuiteV1 kMultiThreadSuite = {multiThread, multiThreadNumCPUs, multiThreadIndex,
                                                 multiThreadIsSpawnedThread, mutexCreate, mutexDestroy,
                                                 mutexLock, mutexUnLock, mutexTryLock};

// ---- message -------------------------------------------------------------------------------
std::mutex g_print_mutex;

// Shared by message and setPersistentMessage, which differ only in the word that starts the
// printed line. The text is printed before the handle is checked, so a message sent with a bad
// handle still shows up in the output next to its warning.
OfxStatus post(const char *kind, void *handle, const char *type, const char *id, const char *format, va_list ap) {
  char text[8192];
  if (!format) format = "";
  // Longer text is cut to 8191 characters plus the terminator. The null check above matters
  // because vsnprintf needs a valid format.
  vsnprintf(text, sizeof text, format, ap);
  {
    // One mutex covers the printing in this file, so lines from several threads do not mix. The
    // block ends the lock before the warnings below.
    std::lock_guard<std::mutex> lock(g_print_mutex);
    printf("%s %s%s%s: %s\n", kind, type ? type : "(null type)", id && *id ? " " : "", id && *id ? id : "", text);
    fflush(stdout);
  }
  if (!handle) {
    warn("message posted with a null handle; hosts need the effect instance");
    return kOfxStatErrBadHandle;
  }
  if (!effect_from_handle(handle)) {
    warn("message posted with a handle that is not an effect");
    return kOfxStatErrBadHandle;
  }
  // There is no user to ask, so a question gets the configured answer at once. Other message
  // types, and a null type, return OK.
  if (type && !strcmp(type, kOfxMessageQuestion)) return config().answer_yes ? kOfxStatReplyYes : kOfxStatReplyNo;
  return kOfxStatOK;
}

OfxStatus message(void *handle, const char *type, const char *id, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = post("message", handle, type, id, format, ap);
  va_end(ap);
  return st;
}
OfxStatus setPersistentMessage(void *handle, const char *type, const char *id, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = post("persistent-message", handle, type, id, format, ap);
  va_end(ap);
  return st;
}
OfxStatus clearPersistentMessage(void *handle) {
  if (!effect_from_handle(handle)) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> lock(g_print_mutex);
  printf("persistent-message cleared\n");
  fflush(stdout);
  return kOfxStatOK;
}
const OfxMessageSuiteV2 kMessageSuite = {message, setPersistentMessage, clearPersistentMessage};

// ---- progress -------------------------------------------------------------------------------
OfxStatus progress_start(void *instance, const char *msg) {
  EffectObj *e = effect_from_handle(instance);
  // Descriptors are EffectObj too, so finding an object is not enough; is_instance separates them.
  if (!e || !e->is_instance) {
    warn("progressStart: the handle is not an effect instance");
    return kOfxStatErrBadHandle;
  }
  // The flag allows one display per instance. It is cleared only by progressEnd, so a second start
  // before that fails and leaves the first display open.
  if (e->progress_open) {
    warn("progressStart: a progress display is already open for this instance");
    return kOfxStatFailed;
  }
  e->progress_open = true;
  std::lock_guard<std::mutex> lock(g_print_mutex);
  printf("progress start: %s\n", msg ? msg : "");
  fflush(stdout);
  return kOfxStatOK;
}
OfxStatus progressStartV1(void *instance, const char *label) { return progress_start(instance, label); }
OfxStatus progressStartV2(void *instance, const char *msg, const char *) { return progress_start(instance, msg); }
// The return value is how the host cancels: kOfxStatReplyNo asks the effect to stop, kOfxStatOK
// lets it go on. Cancelling does not close the display, so the effect still has to call
// progressEnd.
OfxStatus progressUpdate(void *instance, double f) {
  EffectObj *e = effect_from_handle(instance);
  if (!e || !e->progress_open) {
    warn("progressUpdate: no progress display is open for this handle");
    return kOfxStatErrBadHandle;
  }
  // The small margin forgives rounding in sums that should end at exactly 1. An odd value draws a
  // warning but is still counted and processed.
  if (!std::isfinite(f) || f < -1e-9 || f > 1 + 1e-9) warn("progressUpdate: %g is outside 0..1", f);
  trace("progress %.1f%%", f * 100);
  // The count lives in the shared configuration, so it runs on across instances and displays. The
  // first update is call 1.
  const long call = ++config().progress_calls;
  // The lock sits in its own block because the cancel branches take the same non-recursive mutex;
  // holding it further would deadlock.
  if (config().print_progress) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    printf("progress %ld: %.4f\n", call, f);
    fflush(stdout);
  }
  // Zero or less turns this test off. With a value of 3, calls 1 and 2 pass, while call 3 and
  // every later one are answered with a cancel.
  if (config().cancel_at_call > 0 && call >= config().cancel_at_call) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    printf("progress cancelled at call %ld (%.3f)\n", call, f);
    fflush(stdout);
    return kOfxStatReplyNo;
  }
  // A negative threshold turns this test off, while 0 cancels at the first update that is not
  // negative. A NaN fraction compares false and never cancels here.
  if (config().cancel_at >= 0 && f >= config().cancel_at) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    printf("progress cancelled at %.3f\n", f);
    fflush(stdout);
    return kOfxStatReplyNo;
  }
  return kOfxStatOK;
}
OfxStatus progressEnd(void *instance) {
  EffectObj *e = effect_from_handle(instance);
  if (!e || !e->progress_open) {
    warn("progressEnd: no progress display is open for this handle");
    return kOfxStatErrBadHandle;
  }
  e->progress_open = false;
  std::lock_guard<std::mutex> lock(g_print_mutex);
  printf("progress end\n");
  fflush(stdout);
  return kOfxStatOK;
}
const OfxProgressSuiteV1 kProgressV1 = {progressStartV1, progressUpdate, progressEnd};
const OfxProgressSuiteV2 kProgressV2 = {progressStartV2, progressUpdate, progressEnd};

// ---- time line -------------------------------------------------------------------------------
OfxStatus getTime(void *instance, double *t) {
  if (!effect_from_handle(instance) || !t) return kOfxStatErrBadHandle;
  *t = config().current_time;
  return kOfxStatOK;
}
// The time is one value for the whole host, whichever effect sets it, and is not clamped to the
// bounds from getTimeBounds. Infinity and NaN are refused.
OfxStatus gotoTime(void *instance, double t) {
  if (!effect_from_handle(instance)) return kOfxStatErrBadHandle;
  if (!std::isfinite(t)) return kOfxStatErrValue;
  config().current_time = t;
  return kOfxStatOK;
}
// Both bounds are inclusive frame numbers: a duration of 10 gives 0 to 9. A duration of 0 gives 0
// to 0, not a last frame of -1.
OfxStatus getTimeBounds(void *instance, double *first, double *last) {
  EffectObj *e = effect_from_handle(instance);
  if (!e || !first || !last) return kOfxStatErrBadHandle;
  *first = 0;
  *last = std::max(0, e->duration - 1);
  return kOfxStatOK;
}
const OfxTimeLineSuiteV1 kTimeLineSuite = {getTime, gotoTime, getTimeBounds};

// ---- interact -------------------------------------------------------------------------------
OfxStatus interactSwapBuffers(OfxInteractHandle) { return kOfxStatOK; }
OfxStatus interactRedraw(OfxInteractHandle) { return kOfxStatOK; }
OfxStatus interactGetPropertySet(OfxInteractHandle h, OfxPropertySetHandle *props) {
  // Interact handles are the interact's property set.
  PropertySet *ps = prop_set_from_handle(reinterpret_cast<OfxPropertySetHandle>(h));
  if (!ps || !props) return kOfxStatErrBadHandle;
  *props = handle_of(ps);
  return kOfxStatOK;
}
const OfxInteractSuiteV1 kInteractSuite = {interactSwapBuffers, interactRedraw, interactGetPropertySet};

// Describes what this host offers, which plug-ins read to decide how to behave. Only overlays and
// string animation come from the configuration; the rest is fixed. A capability changed here must
// match what the suites really do.
PropertySet *build_host_props() {
  PropertySet *ps = new_property_set("host");
  const HostConfig &c = config();
  define_string(*ps, kOfxPropType, {kOfxTypeImageEffectHost}, 1, true);
  define_string(*ps, kOfxPropName, {"org.kadrix.kx2-ofxhost"}, 1, true);
  define_string(*ps, kOfxPropLabel, {"Kadrix2 OpenFX test host"}, 1, true);
  define_int(*ps, kOfxPropAPIVersion, {1, 4}, 0, true);
  define_int(*ps, kOfxPropVersion, {1, 0, 0}, 0, true);
  define_string(*ps, kOfxPropVersionLabel, {"1.0.0"}, 1, true);
  define_pointer(*ps, kOfxPropHostOSHandle, nullptr, true);
  define_int(*ps, kOfxImageEffectHostPropIsBackground, {0}, 1, true);
  define_int(*ps, kOfxImageEffectPropSupportsOverlays, {c.overlays ? 1 : 0}, 1, true);
  define_int(*ps, kOfxImageEffectPropSupportsMultiResolution, {1}, 1, true);
  define_int(*ps, kOfxImageEffectPropSupportsTiles, {1}, 1, true);
  define_int(*ps, kOfxImageEffectPropTemporalClipAccess, {1}, 1, true);
  define_string(*ps, kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA, kOfxImageComponentAlpha}, 0,
                true);
  define_string(*ps, kOfxImageEffectPropSupportedContexts,
                {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}, 0, true);
  define_string(*ps, kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat},
                0, true);
  define_int(*ps, kOfxImageEffectPropSupportsMultipleClipDepths, {0}, 1, true);
  define_int(*ps, kOfxImageEffectPropSupportsMultipleClipPARs, {0}, 1, true);
  define_int(*ps, kOfxImageEffectPropSetableFrameRate, {0}, 1, true);
  define_int(*ps, kOfxImageEffectPropSetableFielding, {0}, 1, true);
  define_int(*ps, kOfxImageEffectInstancePropSequentialRender, {0}, 1, true);
  define_int(*ps, kOfxImageEffectPropRenderQualityDraft, {0}, 1, true);
  define_string(*ps, kOfxImageEffectHostPropNativeOrigin, {kOfxHostNativeOriginBottomLeft}, 1, true);
  define_int(*ps, kOfxParamHostPropSupportsCustomInteract, {0}, 1, true);
  define_int(*ps, kOfxParamHostPropSupportsStringAnimation, {c.animate_strings ? 1 : 0}, 1, true);
  define_int(*ps, kOfxParamHostPropSupportsChoiceAnimation, {0}, 1, true);
  define_int(*ps, kOfxParamHostPropSupportsBooleanAnimation, {0}, 1, true);
  define_int(*ps, kOfxParamHostPropSupportsCustomAnimation, {0}, 1, true);
  // In OpenFX -1 means no limit on parameters, whereas the 0 pages below mean that paged layouts
  // are not supported.
  define_int(*ps, kOfxParamHostPropMaxParameters, {-1}, 1, true);
  define_int(*ps, kOfxParamHostPropMaxPages, {0}, 1, true);
  define_int(*ps, kOfxParamHostPropPageRowColumnCount, {0, 0}, 2, true);
  return ps;
}

OfxHost g_host{nullptr, nullptr};
std::once_flag g_host_once;

}  // namespace

// Returns a pointer to a constant function table, or null when the name or version is not offered.
// A wrong host argument draws a warning but the lookup goes on, so the plug-in can still be
// exercised.
const void *fetch_suite(OfxPropertySetHandle host, const char *name, int version) {
  if (!name) return nullptr;
  if (host != g_host.host) warn("fetchSuite: the first argument is not the host's property set");
  const std::string n = name;
  const void *suite = nullptr;
  if (n == kOfxPropertySuite && version == 1) suite = property_suite();
  if (n == kOfxParameterSuite && version == 1) suite = parameter_suite();
  if (n == kOfxImageEffectSuite && version == 1) suite = image_effect_suite();
  if (n == kOfxMemorySuite && version == 1) suite = &kMemorySuite;
  if (n == kOfxMultiThreadSuite && version == 1) suite = &kMultiThreadSuite;
  // One table serves both versions, because the version 2 struct begins with the single function
  // that makes up version 1.
  if (n == kOfxMessageSuite && (version == 1 || version == 2)) suite = &kMessageSuite;
  if (n == kOfxProgressSuite && version == 1) suite = &kProgressV1;
  // The versions need separate tables as their start functions take different arguments. Version
  // 2's extra one is ignored, and both share update and end.
  if (n == kOfxProgressSuite && version == 2) suite = &kProgressV2;
  if (n == kOfxTimeLineSuite && version == 1) suite = &kTimeLineSuite;
  if (n == kOfxInteractSuite && version == 1) suite = &kInteractSuite;
  trace("fetchSuite(%s, %d) -> %s", name, version, suite ? "found" : "not offered");
  return suite;
}

OfxHost *host_record() {
  // Built once, on the first call, even if threads race to it. The configuration must be settled
  // by then, since later changes to overlays or animate_strings do not reach the property set.
  std::call_once(g_host_once, [] {
    g_host.host = handle_of(build_host_props());
    g_host.fetchSuite = fetch_suite;
  });
  return &g_host;
}

}  // namespace ofxhost
