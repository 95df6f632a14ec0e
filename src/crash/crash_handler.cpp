// The fatal-signal handler runs on a thread that may hold any lock, including
// the allocator's and our own tag lock. So it takes no lock and allocates
// nothing: the identity, properties and breadcrumbs are pre-formatted into
// static buffers whenever they change, and the handler only copies them and
// formats numbers into another static buffer before one write() of the file.
#include "src/crash/crash_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "src/crash/reporter_state.h"
#include "src/usage_events.h"

namespace hostweave {
namespace crash {
namespace detail {

namespace {

// Room for the handler when the faulting thread has used up its normal stack. Large buffers are
// kept static so they do not eat into it.
constexpr size_t kAltStackSize = 65536;
// The position here is also the slot in g_prev_actions, and the loops over both arrays use the
// literal 6, so these must change together.
constexpr int kSignals[6] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;
constexpr int kMaxSegments = 16;
// Limit on events written per installation; install_crash_handler resets the count.
constexpr int kMaxCrashEvents = 4;

// Pre-formatted pieces, double-buffered so that a rebuild never writes the
// copy the handler may be reading.
constexpr size_t kHeadSize = 4096;
constexpr size_t kPropsSize = 16384;
constexpr size_t kCrumbsSize = 49152;
constexpr size_t kPathSize = 4096;
struct Snapshot {
    char head[kHeadSize];      // {"api_key":..,"event":"$exception","distinct_id":..,"timestamp":"
    char props[kPropsSize];    // ","properties":{ ... tags (no closing brace)
    char crumbs[kCrumbsSize];  // [ {...}, ... ]
    char queue[kPathSize];     // queue folder
};
Snapshot g_snap[2];
// Index of the snapshot the handler reads. A refresh fills the other one and then switches this.
std::atomic<int> g_snap_index{0};

// At 102400 bytes this is larger than the alternate stack, so it has to be static. The last 32768
// bytes are for the exception text and the frames. Only the thread holding g_handler_busy writes
// here.
char g_out[kHeadSize + kPropsSize + kCrumbsSize + 32768];
alignas(16) char g_altstack[kAltStackSize];
// An alternate stack belongs to one thread, so the thread that registered it is remembered for
// removal.
bool g_altstack_registered = false;
pthread_t g_altstack_thread;

// Actions that were in place before ours: saved by the install, called by hand_on and put back by
// the removal.
struct sigaction g_prev_actions[6];
std::atomic<bool> g_installed{false};
std::atomic_flag g_handler_busy = ATOMIC_FLAG_INIT;
std::atomic<int> g_events_written{0};
std::atomic<uint64_t> g_last_fault{0};

// Our own image: the loaded segments of the object that holds this code.
struct Segment {
    uint64_t start, end;
};
Segment g_segments[kMaxSegments];
int g_segment_count = 0;
uint64_t g_module_base = 0;
char g_module_path[kPathSize];
// Points into g_module_path and needs no storage of its own.
const char* g_module_name = g_module_path;

// ---- string building without allocation ----------------------------------

struct Out {
    char* buf;
    size_t cap;
    size_t len;
    // Stays set once anything was cut, so callers can add many pieces and test it once at the end.
    bool full;
    void add(const char* s, size_t n) {
        // One byte is kept for the closing null. With cap 8 and len 5, adding 3 bytes sets full,
        // copies 2 and puts the null at index 7.
        if (len + n >= cap) {
            full = true;
            n = cap > len + 1 ? cap - len - 1 : 0;
        }
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    // Digits come out lowest first and are then reversed. The loop runs at least once, so zero
    // prints as 0x0.
    void hex(uint64_t v) {
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        char rev[22] = {'0', 'x'};
        for (int i = 0; i < n; ++i) rev[2 + i] = tmp[n - 1 - i];
        add(rev, static_cast<size_t>(n) + 2);
    }
    void dec(int64_t v) {
        char tmp[24];
        int n = 0;
        const bool neg = v < 0;
        // Negating v + 1 and adding 1 afterwards avoids overflow for the smallest int64_t; -5 goes
        // through 4 to 5.
        uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) tmp[n++] = '-';
        char rev[24];
        for (int i = 0; i < n; ++i) rev[i] = tmp[n - 1 - i];
        add(rev, static_cast<size_t>(n));
    }
    // Writes exactly width digits, so 7 at width 2 is "07" and higher digits that do not fit are
    // dropped. v must not be negative and width must not exceed 24.
    void pad(int64_t v, int width) {
        char tmp[24];
        for (int i = width - 1; i >= 0; --i) {
            tmp[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        add(tmp, static_cast<size_t>(width));
    }
};

// Passing c_str() means the text ends at its first null byte.
void escape_into(std::string& out, const std::string& text) { json_escape(out, text.c_str()); }

// Cuts the text to cap - 1 bytes and always ends it with a null. cap must be at least 1, because
// cap - 1 is unsigned.
void copy_fragment(char* dst, size_t cap, const std::string& text) {
    const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
}

// Callback for dl_iterate_phdr, run once per loaded object until it returns non-zero. The first
// loop checks whether the probe address falls in this object; only then does the second record its
// segments, and returning 1 ends the walk.
int find_own_segments(struct dl_phdr_info* info, size_t, void* data) {
    const uint64_t probe = *static_cast<uint64_t*>(data);
    bool mine = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // Segment addresses in the headers are relative to the load bias dlpi_addr.
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        if (probe >= start && probe < start + ph.p_memsz) mine = true;
    }
    if (!mine) return 0;
    g_segment_count = 0;
    for (int i = 0; i < info->dlpi_phnum && g_segment_count < kMaxSegments; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        g_segments[g_segment_count++] = {start, start + ph.p_memsz};
    }
    return 1;
}

void locate_own_image() {
    // The address of a function in this file identifies the image, whether it is the executable or
    // a shared library.
    uint64_t probe = reinterpret_cast<uint64_t>(&find_own_segments);
    g_segment_count = 0;
    dl_iterate_phdr(&find_own_segments, &probe);
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    g_module_path[0] = 0;
    g_module_base = 0;
    if (::dladdr(reinterpret_cast<void*>(&find_own_segments), &info) != 0) {
        g_module_base = reinterpret_cast<uint64_t>(info.dli_fbase);
        if (info.dli_fname) {
            // Copied now so that the handler needs no loader call later. strncpy adds no null when
            // the source fills the limit, hence the explicit one after it.
            std::strncpy(g_module_path, info.dli_fname, kPathSize - 1);
            g_module_path[kPathSize - 1] = 0;
        }
    }
    const char* slash = std::strrchr(g_module_path, '/');
    g_module_name = slash ? slash + 1 : g_module_path;
}

// Only reads the table filled by locate_own_image, so the handler can call it. An empty table
// matches nothing.
bool in_own_image(uint64_t addr) {
    for (int i = 0; i < g_segment_count; ++i)
        if (addr >= g_segments[i].start && addr < g_segments[i].end) return true;
    return false;
}

// Zero means the address is unknown, and the handler then writes no event. That is also the result
// on processors other than the two named here.
uint64_t fault_ip(void* context) {
    if (!context) return 0;
#if defined(__x86_64__)
    return static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    return 0;
#endif
}

void append_escaped(Out& out, const char* text) {
    for (const char* p = text; *p && !out.full; ++p) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass through unchanged instead of
        // testing below 0x20.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': out.add("\\\""); break;
            case '\\': out.add("\\\\"); break;
            case '\b': out.add("\\b"); break;
            case '\t': out.add("\\t"); break;
            case '\n': out.add("\\n"); break;
            case '\f': out.add("\\f"); break;
            case '\r': out.add("\\r"); break;
            default:
                if (c < 0x20) {
                    char u[7] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4],
                                 "0123456789abcdef"[c & 15], 0};
                    out.add(u, 6);
                } else {
                    out.add(reinterpret_cast<const char*>(p), 1);
                }
        }
    }
}

void append_time(Out& out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Same civil-date arithmetic as the event time stamps, free of locks.
    int64_t seconds = ts.tv_sec;
    int64_t days = seconds / 86400, rem = seconds % 86400;
    // Division rounds toward zero, so a time before 1970 needs a borrow: -1 second becomes day -1
    // and second 86399.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Shifts the day count to start at 1 March of year 0. Years then begin in March and the leap
    // day comes last, and each era is 400 years or 146097 days. Day 0 gives z = 719468, era 4 and
    // doe 135080, which works out as 1970-01-01.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February. Those belong to the next
    // calendar year, which the following line adds.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    out.pad(y, 4);
    out.add("-");
    out.pad(m, 2);
    out.add("-");
    out.pad(d, 2);
    out.add("T");
    out.pad(rem / 3600, 2);
    out.add(":");
    out.pad((rem / 60) % 60, 2);
    out.add(":");
    out.pad(rem % 60, 2);
    out.add(".");
    out.pad(ts.tv_nsec / 1000000, 3);
    out.add("Z");
}

// Name, base and path are cached for our own image alone, so other frames carry just their
// address. The offset does not depend on where the image was loaded: base 0x7f0000000000 and
// address 0x7f0000001234 give 0x1234.
void append_frame(Out& out, uint64_t addr) {
    out.add("{\"platform\":\"native\",\"instruction_addr\":\"");
    out.hex(addr);
    out.add("\"");
    if (in_own_image(addr)) {
        out.add(",\"module\":\"");
        append_escaped(out, g_module_name);
        out.add("\",\"module_base\":\"");
        out.hex(g_module_base);
        out.add("\",\"abs_path\":\"");
        append_escaped(out, g_module_path);
        out.add("\",\"module_offset\":\"");
        out.hex(addr - g_module_base);
        out.add("\",\"in_app\":true}");
    } else {
        out.add(",\"in_app\":false}");
    }
}

// Writes the event; returns false when it could not.
bool write_crash_event(int sig, uint64_t ip) {
    // The acquire pairs with the release store in refresh_crash_snapshot_locked, so the texts
    // behind the index are complete.
    const Snapshot& snap = g_snap[g_snap_index.load(std::memory_order_acquire)];
    // An empty queue folder means no snapshot was built yet or no folder was available.
    if (!snap.queue[0]) return false;
    const char* name = signal_name(sig);
    Out out{g_out, sizeof g_out, 0, false};
    g_out[0] = 0;
    // The head ends inside the open timestamp string and the props begin with its closing quote,
    // so the time must go exactly between them.
    out.add(snap.head);
    append_time(out);
    out.add(snap.props);
    out.add(",\"$exception_type\":\"");
    out.add(name);
    out.add("\",\"$exception_message\":\"");
    out.add(name);
    out.add(" at ");
    out.hex(ip);
    out.add("\",\"$exception_list\":[{\"type\":\"");
    out.add(name);
    out.add("\",\"value\":\"");
    out.add(name);
    out.add("\",\"stacktrace\":{\"type\":\"raw\",\"frames\":[");
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    // Without a usable backtrace the fault address alone serves as the stack.
    if (n <= 0) {
        frames[0] = reinterpret_cast<void*>(ip);
        n = 1;
    }
    // Frames are added while they leave room for the breadcrumbs and the
    // closing text, so a long image path shortens the stack, not the event.
    const size_t tail = std::strlen(snap.crumbs) + 64;
    // Holds one frame at a time and is static to spare the alternate stack. Like g_out, it is
    // guarded by g_handler_busy.
    static char frame_buf[kPathSize * 2 + 256];
    for (int i = 0; i < n; ++i) {
        // Each frame is built apart and appended whole, so one that does not fit is dropped
        // instead of leaving a broken object.
        Out f{frame_buf, sizeof frame_buf, 0, false};
        frame_buf[0] = 0;
        if (i) f.add(",");
        append_frame(f, reinterpret_cast<uint64_t>(frames[i]));
        if (f.full || out.len + f.len + tail >= out.cap) break;
        out.add(frame_buf, f.len);
    }
    out.add("]}}],\"breadcrumbs\":");
    out.add(snap.crumbs);
    out.add("}}");
    // A cut event would not be valid JSON, so no file is created for it.
    if (out.full) return false;

    // File name "%lld-%d-%d.json" from the time, the process and the counter.
    char path[kPathSize + 96];
    Out p{path, sizeof path, 0, false};
    path[0] = 0;
    p.add(snap.queue);
    p.add("/");
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    p.dec(ts.tv_sec);
    p.add("-");
    p.dec(::getpid());
    p.add("-");
    // The counter keeps names apart when one process queues several events in the same second.
    p.dec(g_queue_counter.fetch_add(1));
    p.add(".json");
    if (p.full) return false;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from where it stopped. An error
    // or a zero result ends it, and the caller gets false.
    while (done < out.len) {
        const ssize_t w = ::write(fd, g_out + done, out.len - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    ::close(fd);
    return done == out.len;
}

void hand_on(int sig, siginfo_t* info, void* context) {
    int slot = -1;
    for (int i = 0; i < 6; ++i)
        if (kSignals[i] == sig) slot = i;
    if (slot < 0) return;
    // A default action is restored and the signal raised again. The signal is blocked while its
    // handler runs, so the default action takes effect once this handler returns.
    const struct sigaction& prev = g_prev_actions[slot];
    if (prev.sa_flags & SA_SIGINFO) {
        // The original info and context are passed along, so the earlier handler sees the same
        // fault.
        if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler == SIG_IGN) {
        // nothing
    } else if (prev.sa_handler == SIG_DFL) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else if (prev.sa_handler) {
        prev.sa_handler(sig);
    }
}

}  // namespace

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "SIGNAL";
    }
}

// Locates the image first if no install has done so. Filling the strings may allocate, so the
// signal handler uses the cached globals instead.
bool lookup_module(uint64_t addr, ModuleInfo& info) {
    if (g_segment_count == 0) locate_own_image();
    if (!in_own_image(addr)) return false;
    info.path = g_module_path;
    info.name = g_module_name;
    info.base = g_module_base;
    return true;
}

void refresh_crash_snapshot_locked() {
    ReporterState& s = state();
    // A relaxed load is enough because refreshes are serialised by the tag lock and only they
    // change the index.
    const int next = 1 - g_snap_index.load(std::memory_order_relaxed);
    Snapshot& snap = g_snap[next];

    std::string head = "{\"api_key\":\"";
    escape_into(head, s.analytics_key);
    head += "\",\"event\":\"$exception\",\"distinct_id\":\"";
    escape_into(head, s.install_id);
    head += "\",\"timestamp\":\"";
    copy_fragment(snap.head, kHeadSize, head);

    std::string props = "\",\"properties\":{\"plugin\":\"";
    escape_into(props, s.plugin_name);
    props += "\",\"plugin_version\":\"";
    escape_into(props, s.plugin_version);
    props += "\",\"host\":\"";
    escape_into(props, s.host_name);
    props += "\",\"environment\":\"";
    escape_into(props, s.env_name);
    props += "\",\"os\":\"linux\",\"os_version\":\"";
    escape_into(props, os_version_string());
    props += "\"";
    for (const auto& kv : s.tags) {
        std::string one = ",\"";
        escape_into(one, kv.first);
        one += "\":\"";
        escape_into(one, kv.second);
        one += "\"";
        // Reaching kPropsSize counts as too long, which leaves a byte for the null, so
        // copy_fragment does not cut through a tag.
        if (props.size() + one.size() >= kPropsSize) break;  // tags that do not fit are left out
        props += one;
    }
    copy_fragment(snap.props, kPropsSize, props);

    // Newest breadcrumbs first into the budget, then written oldest first.
    std::vector<std::string> items;
    // The 2 stands for the brackets, and each item below is charged one byte more for its comma.
    size_t budget = 2;
    for (auto it = s.breadcrumbs.rbegin(); it != s.breadcrumbs.rend(); ++it) {
        std::string one = "{\"ts\":" + std::to_string(it->time) + ",\"category\":\"";
        escape_into(one, it->category);
        one += "\",\"message\":\"";
        escape_into(one, it->message);
        one += "\"}";
        // Stopping at the first item that does not fit keeps an unbroken run of the newest
        // breadcrumbs.
        if (budget + one.size() + 1 >= kCrumbsSize) break;
        budget += one.size() + 1;
        items.push_back(std::move(one));
    }
    std::string crumbs = "[";
    for (size_t i = items.size(); i-- > 0;) {
        crumbs += items[i];
        // Index 0 is the newest item and is written last, so it gets no comma.
        if (i) crumbs += ",";
    }
    crumbs += "]";
    copy_fragment(snap.crumbs, kCrumbsSize, crumbs);

    copy_fragment(snap.queue, kPathSize, queue_dir());
    // Must come last: the release store publishes the finished texts, and switching earlier would
    // let the handler read a half-filled snapshot.
    g_snap_index.store(next, std::memory_order_release);
}

void crash_signal_handler(int sig, siginfo_t* info, void* context) {
    // The interrupted code may be about to read errno, and the calls made here can change it.
    const int saved_errno = errno;
    const uint64_t ip = fault_ip(context);
    if (ip != 0 && g_installed.load() && in_own_image(ip)) {
        // One thread writes at a time; another faulting thread hands its
        // signal on without waiting. A fault that repeats (the previous action
        // returned) is written once.
        const uint64_t key = ip ^ (static_cast<uint64_t>(sig) << 56);
        if (!g_handler_busy.test_and_set()) {
            // The exchange runs first, so the fault is remembered even when the limit stops it
            // from being written.
            if (g_last_fault.exchange(key) != key && g_events_written.load() < kMaxCrashEvents) {
                // Only events written in full count toward the limit.
                if (write_crash_event(sig, ip)) g_events_written.fetch_add(1);
            }
            g_handler_busy.clear();
        }
    }
    // Runs after the busy flag is cleared, so an earlier handler that never returns does not stop
    // other threads from writing.
    hand_on(sig, info, context);
    errno = saved_errno;
}

// The order matters: the segment table and the unwinder must be ready before the first sigaction,
// since the handler relies on both. A second call while installed does nothing, which keeps our
// own handler out of g_prev_actions.
void install_crash_handler() {
    if (g_installed.load()) return;
    locate_own_image();
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* warm[2];
    (void)backtrace(warm, 2);

    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    // Registers the stack for the calling thread only; this gives other threads no alternate
    // stack.
    ss.ss_sp = g_altstack;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    g_altstack_registered = ::sigaltstack(&ss, nullptr) == 0;
    if (g_altstack_registered) g_altstack_thread = ::pthread_self();

    for (int i = 0; i < 6; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = &crash_signal_handler;
        // SA_ONSTACK allows handling a stack overflow, SA_SIGINFO supplies the context that holds
        // the fault address, and SA_RESTART resumes interrupted system calls where possible.
        sa.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kSignals[i], &sa, &g_prev_actions[i]);
    }
    g_events_written.store(0);
    g_last_fault.store(0);
    // Set last; until then the handler passes signals on without writing.
    g_installed.store(true);
}

void remove_crash_handler() {
    if (!g_installed.load()) return;
    for (int i = 0; i < 6; ++i) ::sigaction(kSignals[i], &g_prev_actions[i], nullptr);
    g_installed.store(false);
    // The stack block is static and never freed, so a thread that stays
    // registered on it never points at released memory; the registering
    // thread drops its registration when it is the one stopping.
    if (g_altstack_registered && ::pthread_equal(g_altstack_thread, ::pthread_self())) {
        stack_t ss;
        std::memset(&ss, 0, sizeof ss);
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        g_altstack_registered = false;
    }
}

bool crash_handler_installed() { return g_installed.load(); }

}  // namespace detail
}  // namespace crash
}  // namespace hostweave
