// Whole Analyze on the synthetic head clip, the way a user runs it: the real
// bundle in kx2-ofxhost with the stand-in networks, Dense (A1) orthographic,
// Smooth Pose and Smooth Expressions at 2 (so that the temporal stage has work).
// Each clip given with --clip DIR (frames DIR/frame_NNNN.png, written by
// tools/fixtures/make_synthetic_clip.py) is one benchmark. The host's log is
// followed while it runs and each line stamped when it appears, which gives
// the stage breakdown; the child's peak resident size comes from wait4.
//
//   bench_analyze --clip build-bench/bench_clips/720p_48 --clip ... [benchmark flags]
//
// KX2_BENCH_OFXHOST=PATH and KX2_BENCH_BUNDLE=PATH run a saved copy of
// another build's host and bundle instead of this build's.
//
// Restrict the cores from outside (taskset -c 0-1 bench_analyze ...): the
// host inherits the affinity.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/analyze_log_stages.h"
#include "bench/bench_clip_args.h"

namespace {

using Clock = std::chrono::steady_clock;

// KX2_BENCH_OFXHOST and KX2_BENCH_BUNDLE in the environment run another
// build's host and bundle (a saved copy, for before-and-after runs).
std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}
const std::string kHost = from_env("KX2_BENCH_OFXHOST", KX2_BENCH_OFXHOST);
const std::string kBundle = from_env("KX2_BENCH_BUNDLE", KX2_BENCH_BUNDLE);
const std::string kFixtures = KX2_BENCH_FIXTURES;

std::string scratch_root() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kx2_bench_analyze_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

void make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// The stand-in networks and the synthetic head under their real names, found
// by the plug-in through KX2_ONNX_MODELS.
const std::string& models_dir() {
    static const std::string dir = [] {
        const std::string d = scratch_root() + "/models";
        make_dirs(d);
        const std::string standin = kFixtures + "/standin_networks";
        auto link = [&](const std::string& from, const char* name) {
            const std::string to = d + "/" + name;
            ::unlink(to.c_str());
            if (::symlink(from.c_str(), to.c_str()) != 0) std::perror(to.c_str());
        };
        for (const char* name : {"rtmdet_m.onnx", "pose_0.4b_fp32_768x576_ts.onnx", "rfdetr-nano.onnx",
                                 "scrfd_10g_bnkps.onnx", "glintr100.onnx", "da3base_depth_518.onnx"})
            link(standin + "/" + name, name);
        link(standin + "/clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx", "a1_sapiens2_segaug_full_518_ts.onnx");
        link(kFixtures + "/vez_head.npz", "vez_head.npz");
        return d;
    }();
    return dir;
}

// Polls a growing file and stamps every whole line when it is first seen.
struct LogFollower {
    std::string path;
    Clock::time_point t0;
    std::vector<kx2bench::SeenLine> lines;
    std::atomic<bool> stop{false};
    std::thread worker;
    std::string partial;
    int fd = -1;
    // The child's resident size, sampled every few milliseconds.
    pid_t pid = -1;
    std::vector<kx2bench::RssSample> rss;
    Clock::time_point last_rss;

    void sample_rss() {
        const Clock::time_point now = Clock::now();
        if (pid <= 0 || now - last_rss < std::chrono::milliseconds(5)) return;
        last_rss = now;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
        std::FILE* f = std::fopen(path, "r");
        if (!f) return;
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0) {
                rss.push_back({std::chrono::duration<double, std::milli>(now - t0).count(), std::atol(line + 6)});
                break;
            }
        std::fclose(f);
    }

    void poll_once() {
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            partial.append(buf, static_cast<size_t>(n));
            size_t p;
            while ((p = partial.find('\n')) != std::string::npos) {
                lines.push_back({ms, partial.substr(0, p)});
                partial.erase(0, p + 1);
            }
        }
    }
    void start(const std::string& file, Clock::time_point origin, pid_t child) {
        path = file;
        t0 = origin;
        pid = child;
        worker = std::thread([this] {
            while (!stop.load()) {
                poll_once();
                sample_rss();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            poll_once();
        });
    }
    void finish() {
        stop.store(true);
        if (worker.joinable()) worker.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct ChildRun {
    int rc = -1;
    double wall_ms = 0;
    double cpu_s = 0;
    long peak_rss_kb = 0;
    std::vector<kx2bench::SeenLine> log;
    std::vector<kx2bench::RssSample> rss;
    std::string out;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One Analyze press on the clip in a fresh home folder (fresh log).
ChildRun run_analyze(const std::string& clip, const std::string& tag) {
    const std::string home = scratch_root() + "/home_" + tag;
    make_dirs(home);
    const std::string log_path = home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log";
    ::unlink(log_path.c_str());
    const std::string out_path = home + "/host.out";
    const std::vector<std::string> args = {
        kHost, "params", kBundle, "--in", clip, "--set", "corr_source=0", "--set", "camera_model=1", "--set",
        "detector_backend=2", "--set", "footage_color=0", "--set", "a1_use_sapiens_lm=0", "--set", "sam2_masking=0",
        "--set", "solver=0", "--set", "show_live_preview=0", "--set", "smoothing=2", "--set", "smooth_expressions=2",
        "--press", "analyze"};
    const std::string models = models_dir();

    // The child's environment, built before the fork (the child only execs).
    std::vector<std::string> env = {"HOME=" + home, "KX2_ONNX_MODELS=" + models};
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("KX2_ONNX_MODELS=", 0) != 0)
            env.push_back(v);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    ChildRun r;
    LogFollower follow;
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(kHost.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    follow.start(log_path, t0, pid);
    int status = 0;
    struct rusage ru {};
    if (pid > 0) ::wait4(pid, &status, 0, &ru);
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    follow.finish();
    r.rc = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_rss_kb = ru.ru_maxrss;
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    r.log = std::move(follow.lines);
    r.rss = std::move(follow.rss);
    r.out = slurp(out_path);
    return r;
}

int count_frames(const std::string& clip) {
    int n = 0;
    char name[32];
    for (;; ++n) {
        std::snprintf(name, sizeof name, "/frame_%04d.png", n);
        if (::access((clip + name).c_str(), R_OK) != 0) return n;
    }
}

void BM_Analyze(benchmark::State& state, const std::string& clip, const std::string& tag) {
    const int frames = count_frames(clip);
    kx2bench::AnalyzeStages st;
    ChildRun r;
    for (auto _ : state) {
        r = run_analyze(clip, tag);
        state.SetIterationTime(r.wall_ms / 1000.0);
        st = kx2bench::read_stages(r.log);
        if (r.rc != 0 || !st.complete) {
            state.SkipWithError(("Analyze did not complete (exit " + std::to_string(r.rc) + "): " +
                                 r.out.substr(0, 400))
                                    .c_str());
            return;
        }
    }
    state.counters["frames"] = frames;
    state.counters["own_path"] = st.own_path ? 1 : 0;
    state.counters["setup_ms"] = st.setup_ms;
    state.counters["prepass_ms"] = st.prepass_ms;
    state.counters["pass1_ms"] = st.pass1_ms;
    state.counters["identity_ms"] = st.identity_ms;
    state.counters["pass3_ms"] = st.pass3_ms;
    state.counters["temporal_ms"] = st.temporal_ms;
    state.counters["writeback_ms"] = st.writeback_ms;
    state.counters["analyze_ms"] = st.analyze_ms;
    state.counters["fetch_ms"] = st.fetch_ms;
    state.counters["fetch_pct"] = st.analyze_ms > 0 ? 100.0 * st.fetch_ms / st.analyze_ms : 0.0;
    state.counters["pass1_wait_ms"] = st.pass1_read_ahead_wait_ms;
    state.counters["networks_ms"] = st.networks_ms;
    // Frames per second overall, and for the run's own part: the time with
    // no network running.
    state.counters["fps"] = st.analyze_ms > 0 ? 1000.0 * frames / st.analyze_ms : 0.0;
    state.counters["own_fps"] =
        st.analyze_ms > st.networks_ms ? 1000.0 * frames / (st.analyze_ms - st.networks_ms) : 0.0;
    state.counters["cpu_s"] = r.cpu_s;
    state.counters["peak_rss_MB"] = double(r.peak_rss_kb) / 1024.0;
    // Peak resident size within each stage (sampled; the wait4 peak above is exact).
    const char* names[7] = {"rss_setup_MB", "rss_prepass_MB", "rss_pass1_MB", "rss_identity_MB",
                            "rss_pass3_MB", "rss_temporal_MB", "rss_writeback_MB"};
    double from = 0;
    for (int i = 0; i < 7; ++i) {
        state.counters[names[i]] = double(kx2bench::peak_rss_kb(r.rss, from, st.ends_ms[i])) / 1024.0;
        from = st.ends_ms[i];
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> clips;
    if (!kx2bench::clip_args(argc, argv, "--clip DIR [--clip DIR ...]", clips)) return 1;
    if (clips.empty()) {
        // scripts/bench.sh runs every benchmark without arguments.
        std::fprintf(stderr, "bench_analyze: no --clip given; scripts/bench_analyze.sh writes the clips and runs it\n");
        return 0;
    }
    for (const std::string& c : clips) {
        const std::string tag = kx2bench::base_name(c);
        if (count_frames(c) < 1) {
            std::fprintf(stderr, "bench_analyze: no frame_0000.png in %s\n", c.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark(("BM_Analyze/" + tag).c_str(), BM_Analyze, c, tag)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The runs' logs and outputs stay only when asked for (KX2_BENCH_KEEP=1).
    const char* keep = std::getenv("KX2_BENCH_KEEP");
    if (keep && std::string(keep) == "1") {
        std::fprintf(stderr, "bench_analyze: each run's log and host output are under %s\n", scratch_root().c_str());
    } else if (scratch_root() != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(scratch_root(), ec);
    }
    return 0;
}
