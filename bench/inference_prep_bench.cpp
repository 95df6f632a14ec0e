// Preparation steps of the networks against OpenCV doing the same work with
// the same filter: resize (bilinear, or area for the shrinking head crop),
// then the per-plane normalisation into a planar float tensor.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "inference/aux_prep.h"
#include "inference/detector_prep.h"
#include "inference/head_crop.h"
#include "inference/network_output_check.h"

namespace {

// OpenCV's own thread pool for one benchmark: 0 keeps its default, 1 runs
// it on one thread like our single-threaded preparation.
struct ThreadScope {
    int saved;
    explicit ThreadScope(int n) : saved(cv::getNumThreads()) {
        if (n > 0) cv::setNumThreads(n);
    }
    // Restores the count even when the constructor changed nothing, so a one-thread run can't slow
    // the benchmarks that follow it in the same process.
    ~ThreadScope() { cv::setNumThreads(saved); }
};

struct Size {
    int w, h;
};
// The first benchmark argument indexes this table and the cache in frame(), so it must be 0 or 1.
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

// Creates each frame on first use and keeps it for the whole process, so our version and OpenCV's
// read the same pixels. Callers fetch it before their timing loop, which keeps the random fill and
// the blur out of the measurement.
const cv::Mat& frame(int i) {
    static cv::Mat f[2];
    if (f[i].empty()) {
        f[i].create(kSizes[i].h, kSizes[i].w, CV_8UC3);
        cv::randu(f[i], cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(f[i], f[i], cv::Size(5, 5), 0);
    }
    return f[i];
}

// OpenCV: resize, then split into planes normalised as (v - mean) / std, in
// the given byte order.
void cv_resize_normalise(const cv::Mat& src, int w, int h, int interp, const int order[3],
                         const float mean[3], const float sd[3], std::vector<float>& out,
                         int stride_w, int stride_h) {
    // The resized image and its split planes are local, so their allocation is part of every timed
    // call.
    cv::Mat small;
    cv::resize(src, small, cv::Size(w, h), 0, 0, interp);
    std::vector<cv::Mat> ch;
    cv::split(small, ch);
    // Only the first call grows the vector and zero-fills it. Later calls of the same size leave
    // the contents alone, so the part of each plane outside w x h stays zero as padding, with the
    // image at the top left.
    out.resize(static_cast<size_t>(3) * stride_w * stride_h);
    for (int p = 0; p < 3; ++p) {
        // A header over plane p inside out, with stride_w floats to a row. Its size and type
        // already match what convertTo produces, so the result lands directly in the tensor; w and
        // h must not exceed the strides.
        cv::Mat dst(h, w, CV_32F, out.data() + static_cast<size_t>(p) * stride_w * stride_h,
                    static_cast<size_t>(stride_w) * sizeof(float));
        // Expands (v - mean) / sd into a scale and an offset: v = 255 with mean 123.675 and sd
        // 58.395 gives about 2.249. order[p] names the source channel that fills plane p.
        ch[order[p]].convertTo(dst, CV_32F, 1.0 / sd[p], -mean[p] / sd[p]);
    }
}

void BM_Letterbox_Ours(benchmark::State& st) {
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    std::vector<float> t;
    float s, px, py;
    for (auto _ : st) {
        kx2::rtmdet_preprocess(f.data, f.cols, f.rows, t, s, px, py);
        benchmark::DoNotOptimize(t.data());
    }
}
void BM_Letterbox_OpenCV(benchmark::State& st) {
    const ThreadScope threads(static_cast<int>(st.range(1)));
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    // Planes keep the frame's channel order here, and the means and deviations are listed in that
    // same order.
    const int order[3] = {0, 1, 2};
    const float mean[3] = {103.53f, 116.28f, 123.675f}, sd[3] = {57.375f, 57.12f, 58.395f};
    std::vector<float> t;
    // The smaller ratio makes the whole frame fit: 1920 x 1080 gives min(0.333, 0.593), hence 640
    // x 360, and 3840 x 2160 gives the same size. Adding 0.5 before the cast rounds to nearest, so
    // a product just under 360 does not become 359.
    const double scale = std::min(640.0 / f.cols, 640.0 / f.rows);
    for (auto _ : st) {
        cv_resize_normalise(f, static_cast<int>(f.cols * scale + 0.5), static_cast<int>(f.rows * scale + 0.5),
                            cv::INTER_LINEAR, order, mean, sd, t, 640, 640);
        benchmark::DoNotOptimize(t.data());
    }
}

void BM_PointmapLetterbox_Ours(benchmark::State& st) {
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    std::vector<float> t;
    for (auto _ : st) {
        kx2::pointmap_preprocess(f.data, f.cols, f.rows, t);
        benchmark::DoNotOptimize(t.data());
    }
}
void BM_PointmapLetterbox_OpenCV(benchmark::State& st) {
    const ThreadScope threads(static_cast<int>(st.range(1)));
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    // Reverses the channels, so the constants are reversed too: source channel 2 goes to plane 0
    // and takes 123.675.
    const int order[3] = {2, 1, 0};
    const float mean[3] = {123.675f, 116.28f, 103.53f}, sd[3] = {58.395f, 57.12f, 57.375f};
    std::vector<float> t;
    for (auto _ : st) {
        // Fits the width and scales the height with it: both frame sizes become 768 x 432, leaving
        // rows 432 to 1023 of each plane zero.
        cv_resize_normalise(f, 768, static_cast<int>(f.rows * 768.0 / f.cols), cv::INTER_LINEAR, order,
                            mean, sd, t, 768, 1024);
        benchmark::DoNotOptimize(t.data());
    }
}

void BM_Normalise384_Ours(benchmark::State& st) {
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    std::vector<float> t;
    for (auto _ : st) {
        kx2::rfdetr_preprocess(f.data, f.cols, f.rows, t);
        benchmark::DoNotOptimize(t.data());
    }
}
void BM_Normalise384_OpenCV(benchmark::State& st) {
    const ThreadScope threads(static_cast<int>(st.range(1)));
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    const int order[3] = {2, 1, 0};
    std::vector<float> t;
    for (auto _ : st) {
        // Stretches to a square without keeping the aspect ratio, so the image fills each plane
        // and no padding remains.
        cv_resize_normalise(f, 384, 384, cv::INTER_LINEAR, order, kx2::RFDETRConfig::MEAN,
                            kx2::RFDETRConfig::STD, t, 384, 384);
        benchmark::DoNotOptimize(t.data());
    }
}

// Head crop of a third of the frame height: an enlargement at 1080 lines is
// not, so both sizes use the box mean (area) path when the crop is wider than
// 1.05 x 518 pixels, and bilinear otherwise.
kx2::HeadCrop crop_for(const cv::Mat& f) {
    kx2::HeadCrop c;
    // At 1080 lines the side is 540 and the crop runs from (690, 270) to (1230, 810); at 2160
    // lines the side is 1080, starting at (1380, 540). Both lie inside the frame, which the OpenCV
    // version needs for its sub-rectangle.
    const float side = static_cast<float>(f.rows) / 2.f;
    c.x0 = std::round(f.cols / 2.f - side / 2.f);
    c.y0 = std::round(f.rows / 4.f);
    c.x1 = c.x0 + side;
    c.y1 = c.y0 + side;
    c.height = side;
    return c;
}

void BM_HeadCrop_Ours(benchmark::State& st) {
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    const kx2::HeadCrop c = crop_for(f);
    std::vector<uint8_t> img, mask;
    for (auto _ : st) {
        // Also requests a mask, an output that the OpenCV counterpart does not produce.
        kx2::extract_head_crop_rgb518(f.data, f.cols, f.rows, c, img, 518, &mask);
        benchmark::DoNotOptimize(img.data());
    }
}
void BM_HeadCrop_OpenCV(benchmark::State& st) {
    const ThreadScope threads(static_cast<int>(st.range(1)));
    const cv::Mat& f = frame(static_cast<int>(st.range(0)));
    const kx2::HeadCrop c = crop_for(f);
    const cv::Rect r(static_cast<int>(c.x0), static_cast<int>(c.y0), static_cast<int>(c.x1 - c.x0),
                     static_cast<int>(c.y1 - c.y0));
    // 540 / 518 is about 1.04, so the smaller frame takes the bilinear path; 1080 / 518 is about
    // 2.08 and takes the area path.
    const int interp = (c.x1 - c.x0) / 518.f > 1.05f ? cv::INTER_AREA : cv::INTER_LINEAR;
    cv::Mat out, rgb;
    for (auto _ : st) {
        // f(r) is only a view into the frame, so no crop is copied first. out and rgb live outside
        // the loop and are allocated once.
        cv::resize(f(r), out, cv::Size(518, 518), 0, 0, interp);
        cv::cvtColor(out, rgb, cv::COLOR_BGR2RGB);
        benchmark::DoNotOptimize(rgb.data);
    }
}

}  // namespace

BENCHMARK(BM_Letterbox_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The pairs are frame index and thread count: each frame runs with OpenCV's default pool, then on
// one thread.
BENCHMARK(BM_Letterbox_OpenCV)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointmapLetterbox_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointmapLetterbox_OpenCV)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalise384_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalise384_OpenCV)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadCrop_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadCrop_OpenCV)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// The check of the dense network's 8-plane label output (518 x 518 a
// plane, every value usable): the library's block test against a plain scan
// with a branch per value.
void BM_OutputCheck(benchmark::State& state) {
    std::vector<float> v(size_t(8) * 518 * 518);
    // Finite values within -40 to 40, so the plain scan finds nothing to stop at and reads the
    // whole buffer.
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) * 40.f;
    const bool blocks = state.range(0) != 0;
    for (auto _ : state) {
        if (blocks) {
            benchmark::DoNotOptimize(kx2::network_output_error("A1", "occseg", v, v.size()));
        } else {
            // The buffer size stands for no bad value found; otherwise bad ends as the index of
            // the first one. Passing it to DoNotOptimize keeps the compiler from dropping the
            // scan.
            size_t bad = v.size();
            for (size_t i = 0; i < v.size(); ++i)
                if (!(std::isfinite(v[i]) && std::fabs(v[i]) <= kx2::kNetworkOutputLimit)) {
                    bad = i;
                    break;
                }
            benchmark::DoNotOptimize(bad);
        }
    }
    state.SetLabel(blocks ? "blocks" : "value by value");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size() * sizeof(float)));
}
BENCHMARK(BM_OutputCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
