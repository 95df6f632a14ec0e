/*
 * Keeps recent view snapshots for several plug-in instances and checks how they are replaced,
 * dropped and found again. An instance is known by an address; publish stores a frame under it,
 * get copies out the newest frame within a time tolerance, and forget removes the frames of one
 * instance. Further tests cover the publishing function used by render, which writes to a shared
 * store and to the log. The ViewFrameFill tests check the numbers in a snapshot: pixels, depths
 * and derivatives computed from camera-space vertices.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "pins/view_store.h"
#include "src/log.h"

using kx2::pins::ViewFrame;
using kx2::pins::ViewStore;

namespace {

ViewFrame frame_at(double t, int tag = 0) {
    ViewFrame f;
    f.time = t;
    // The width serves as a label here, so a test can tell which of several frames came back.
    f.width = tag;
    return f;
}

// Two separate objects have different addresses even with equal values, and the addresses are what
// the store uses as keys.
const int kA = 0, kB = 0;
const void* const A = &kA;
const void* const B = &kB;

}  // namespace

TEST(ViewStore, DefaultFrameHoldsDocumentedDefaults) {
    ViewFrame f;
    EXPECT_EQ(f.time, 0.0);
    EXPECT_EQ(f.width, 0);
    EXPECT_TRUE(f.xy.empty());
    // The rotation starts as the identity, so a frame that was never filled still holds a valid
    // rotation.
    EXPECT_TRUE(f.rot.isIdentity());
    EXPECT_FALSE(f.projector.ortho);
    EXPECT_EQ(f.wire_opacity, 1.f);
    EXPECT_EQ(f.wire_width, 1.f);
    EXPECT_FALSE(f.show_wire);
    for (double v : f.face_values) EXPECT_EQ(v, 0.0);
    for (float c : f.wire_rgb) EXPECT_EQ(c, 1.f);
}

TEST(ViewStore, SameTimeWithinOneNanosecondReplaces) {
    const double t = 1.25;
    struct Case {
        double other;
        size_t expect;
    } cases[] = {{t + 5e-10, 1}, {t + 2e-9, 2}, {t, 1}};
    for (const Case& c : cases) {
        // A new store for each case keeps the counts independent.
        ViewStore store;
        store.publish(A, frame_at(c.other, 1));
        store.publish(A, frame_at(t, 2));
        EXPECT_EQ(store.count(A), c.expect) << c.other;
        ViewFrame out;
        // A tolerance of 0 needs an exact match. It succeeds after a replacement only because the
        // new frame's time is stored along with its data.
        ASSERT_TRUE(store.get(A, t, 0.0, out));
        EXPECT_EQ(out.width, 2);
    }
}

TEST(ViewStore, NanTimeNeverReplaces) {
    ViewStore store;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    store.publish(A, frame_at(nan));
    store.publish(A, frame_at(nan));
    // Comparisons with NaN are false, so the second frame is not seen as the same time and both
    // stay.
    EXPECT_EQ(store.count(A), 2u);
    ViewFrame out = frame_at(7.0, 9);
    EXPECT_FALSE(store.get(A, nan, 1.0, out));
    // A failed get must leave the caller's frame as it was.
    EXPECT_EQ(out.width, 9);
}

TEST(ViewStore, SeventhTimeDropsOldestOfThatInstanceOnly) {
    ViewStore store;
    for (int i = 0; i < 7; ++i) {
        store.publish(A, frame_at(i, i));
        // Publishing B in between would expose a limit counted over the whole store: ten frames in
        // total, yet only A may lose one.
        if (i < 3) store.publish(B, frame_at(i, 100 + i));
    }
    EXPECT_EQ(store.count(A), 6u);
    EXPECT_EQ(store.count(B), 3u);
    ViewFrame out;
    // Seven times against a limit of six push out time 0, the first one published.
    EXPECT_FALSE(store.get(A, 0.0, 1e-6, out));
    for (int i = 1; i < 7; ++i) EXPECT_TRUE(store.get(A, i, 1e-6, out)) << i;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store.get(B, i, 1e-6, out));
        EXPECT_EQ(out.width, 100 + i);
    }
}

TEST(ViewStore, GetWithinToleranceTakesNewest) {
    ViewStore store;
    store.publish(A, frame_at(2.0, 1));
    ViewFrame out;
    ASSERT_TRUE(store.get(A, 2.0 + 5e-7, 1e-6, out));
    EXPECT_EQ(out.width, 1);
    EXPECT_FALSE(store.get(A, 2.0 + 5e-6, 1e-6, out));
    // Two entries both within tolerance: the later-published one wins.
    store.publish(A, frame_at(2.0 + 4e-7, 2));
    // The asked time is halfway between the two frames, so distance cannot decide and the order of
    // publishing does.
    ASSERT_TRUE(store.get(A, 2.0 + 2e-7, 1e-6, out));
    EXPECT_EQ(out.width, 2);
}

TEST(ViewStore, UnknownInstanceOrEmptyStoreLeavesOutAlone) {
    ViewStore store;
    ViewFrame out = frame_at(3.0, 42);
    EXPECT_FALSE(store.get(A, 0.0, 1e-6, out));
    store.publish(A, frame_at(0.0, 1));
    EXPECT_FALSE(store.get(B, 0.0, 1e-6, out));
    // A null key simply finds nothing.
    EXPECT_FALSE(store.get(nullptr, 0.0, 1e-6, out));
    EXPECT_EQ(out.width, 42);
    EXPECT_EQ(out.time, 3.0);
}

TEST(ViewStore, ForgetKeepsOtherInstancesInOrder) {
    ViewStore store;
    store.publish(A, frame_at(0.0, 1));
    store.publish(B, frame_at(1.0, 2));
    store.publish(A, frame_at(1.0, 3));
    // The times are 500 nanoseconds apart, more than the one nanosecond that would replace, so B
    // holds two frames.
    store.publish(B, frame_at(1.0 + 5e-7, 4));
    store.forget(nullptr);  // nothing is stored under a null key
    EXPECT_EQ(store.count(A), 2u);
    EXPECT_EQ(store.count(B), 2u);
    store.forget(A);
    EXPECT_EQ(store.count(A), 0u);
    ViewFrame out;
    // The wide tolerance would reach B's frame at 1.0, so this also shows that frames of another
    // instance are not returned.
    EXPECT_FALSE(store.get(A, 0.0, 1.0, out));
    // B's order survives: its newest entry within tolerance is still tag 4.
    ASSERT_TRUE(store.get(B, 1.0, 1e-6, out));
    EXPECT_EQ(out.width, 4);
}

TEST(ViewStore, SnapshotBuffersMoveInAndCopyOut) {
    ViewStore store;
    ViewFrame f = frame_at(0.5);
    f.xy.assign(2 * 17821, 1.5f);
    f.identity.assign(253, 0.25);
    // The move hands the large buffers to the store without a copy; f is not read afterwards.
    store.publish(A, std::move(f));
    ViewFrame out;
    ASSERT_TRUE(store.get(A, 0.5, 1e-6, out));
    ASSERT_EQ(out.xy.size(), 2u * 17821u);
    EXPECT_EQ(out.xy.back(), 1.5f);
    EXPECT_EQ(out.identity.size(), 253u);
    out.xy[0] = -1.f;  // the copy is the reader's own
    ViewFrame again;
    ASSERT_TRUE(store.get(A, 0.5, 1e-6, again));
    // The stored frame still has its old value, so a reader can change its copy without disturbing
    // later readers.
    EXPECT_EQ(again.xy[0], 1.5f);
}

TEST(ViewStore, ConcurrentPublishersAndReadersKeepTheBound) {
    ViewStore store;
    const int kThreads = 4;
    // The addresses of these elements are the keys, so the vector must not grow while the threads
    // run.
    std::vector<int> keys(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&store, &keys, k] {
            const void* key = &keys[k];
            for (int i = 0; i < 200; ++i) {
                // Ten times go round in a store that keeps six, so frames are dropped throughout
                // the run.
                ViewFrame f = frame_at(i % 10, k);
                f.xy.assign(64, static_cast<float>(k));
                store.publish(key, std::move(f));
                ViewFrame out;
                if (store.get(key, i % 10, 1e-6, out)) {
                    // Width and buffer size must both fit the key's own thread; a mixed or
                    // half-written frame would show up here.
                    EXPECT_EQ(out.width, k);
                    EXPECT_EQ(out.xy.size(), 64u);
                }
            }
        });
    }
    // This thread reads a key that another thread is writing. Its result is not checked, because
    // time 3 may or may not be stored at that moment.
    threads.emplace_back([&store, &keys] {
        for (int i = 0; i < 200; ++i) {
            ViewFrame out;
            store.get(&keys[0], 3.0, 1e-6, out);
        }
    });
    for (auto& t : threads) t.join();
    for (int k = 0; k < kThreads; ++k) {
        // 200 frames at ten times leave exactly the limit, neither more nor fewer.
        EXPECT_EQ(store.count(&keys[k]), ViewStore::kPerInstance);
        store.forget(&keys[k]);
        EXPECT_EQ(store.count(&keys[k]), 0u);
    }
}

namespace {

std::string read_all(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty text.
    if (!f) return {};
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches would count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(ViewStore, RenderPublishLogsOncePerInstanceSwitch) {
    const char* bin = std::getenv("KX2_BINARY_DIR");
    const std::string home = std::string(bin ? bin : ".") + "/pins_b_view_store_xdg";
    ::mkdir(home.c_str(), 0755);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::unsetenv("HOSTWEAVE_LOG");
    // The reset comes after the environment is set and before the first write, so nothing from
    // earlier logging carries over.
    hostweave::diag::detail::reset_for_tests();
    hostweave::diag::write(hostweave::LogLevel::Info, "view store tests");
    const std::string path = hostweave::diag::detail::state().path;
    ASSERT_FALSE(path.empty());
    // The length is taken after the line above was written, so the text examined later starts with
    // what the four publishes add.
    const size_t start = read_all(path).size();

    kx2::pins::publish_render_view(A, frame_at(0.0));
    kx2::pins::publish_render_view(A, frame_at(1.0));
    kx2::pins::publish_render_view(B, frame_at(0.0));
    kx2::pins::publish_render_view(B, frame_at(0.0));
    const std::string text = read_all(path).substr(start);
    // The order A, A, B, B changes instance twice, counting the first, so two lines are expected
    // and not four.
    EXPECT_EQ(occurrences(text, "pins: render publishes snapshots for inst="), 2u) << text;
    char a[64];
    // The pointer is printed with the same format as in the log, and the line break makes sure
    // that the whole address matched.
    std::snprintf(a, sizeof a, "inst=%p\n", A);
    EXPECT_NE(text.find(a), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO ]"), std::string::npos);

    EXPECT_EQ(kx2::pins::g_pin_views.count(A), 2u);
    // B was published twice at time 0, so the second frame replaced the first.
    EXPECT_EQ(kx2::pins::g_pin_views.count(B), 1u);
    // This store is shared by the process, so the test removes its frames before it ends.
    kx2::pins::g_pin_views.forget(A);
    kx2::pins::g_pin_views.forget(B);
    EXPECT_EQ(kx2::pins::g_pin_views.count(A), 0u);
}

TEST(ViewFrameFill, PerspectiveVerticesAndDerivatives) {
    kx2::pins::PoseState pose;
    pose.R = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
    pose.t = Eigen::Vector3d(0.0, 0.0, 2.0);
    // 960 pixels with an aspect of 2 cover 1920 square ones. The expected values use a focal
    // length of 1920 and a centre of 960, then divide the horizontal result by 2.
    const kx2::pins::Projector proj = kx2::pins::make_projector(960, 1080, 2.0, nullptr, false);
    kx2::VezModel::MatX3d drawn(3, 3), unpinned(3, 3);
    drawn << 0.0, 0.0, 2.0, 0.1, -0.2, 1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0;
    // Vertex 1 has depth 0.5 here and 1.0 in drawn, which shows what comes from where: pixels and
    // depth from drawn, derivatives and cam from unpinned.
    unpinned << 0.0, 0.0, 2.0, 0.1, -0.2, 0.5, 0.0, 0.0, 1.0;
    ViewFrame f;
    ASSERT_TRUE(kx2::pins::fill_view_vertices(f, drawn, unpinned, proj, pose));
    ASSERT_EQ(f.xy.size(), 6u);
    ASSERT_EQ(f.depth.size(), 3u);
    ASSERT_EQ(f.jac.size(), 12u);
    ASSERT_EQ(f.cam.size(), 9u);
    EXPECT_TRUE(f.rot.isApprox(pose.R));
    // On the optical axis: the centre of the 960-wide buffer.
    EXPECT_FLOAT_EQ(f.xy[0], 480.f);
    EXPECT_FLOAT_EQ(f.xy[1], 540.f);
    // (192 + 960) / 2 = 576.
    EXPECT_FLOAT_EQ(f.xy[2], static_cast<float>((1920.0 * 0.1 / 1.0 + 960.0) / 2.0));
    EXPECT_FLOAT_EQ(f.xy[3], static_cast<float>(1920.0 * -0.2 + 540.0));
    EXPECT_FLOAT_EQ(f.depth[1], 1.f);
    // Derivatives at the unpinned vertex (depth 0.5): du/dX = f / (z a).
    EXPECT_FLOAT_EQ(f.jac[4], static_cast<float>(1920.0 / (0.5 * 2.0)));
    EXPECT_FLOAT_EQ(f.jac[5], 0.f);
    EXPECT_FLOAT_EQ(f.jac[6], 0.f);
    EXPECT_FLOAT_EQ(f.jac[7], static_cast<float>(1920.0 / 0.5));
    EXPECT_FLOAT_EQ(f.cam[5], 0.5f);
    // The NaN vertex stays in place with pixels that are not finite, so the numbering of the
    // others does not shift.
    EXPECT_FALSE(std::isfinite(f.xy[4]));
    EXPECT_FALSE(std::isfinite(f.xy[5]));
    kx2::VezModel::MatX3d shorter(2, 3);
    shorter.setZero();
    // Row counts that differ are refused, and the pixels filled before keep their size.
    EXPECT_FALSE(kx2::pins::fill_view_vertices(f, shorter, unpinned, proj, pose));
    EXPECT_EQ(f.xy.size(), 6u);
}

TEST(ViewFrameFill, WeakPerspectiveUsesScaleOnly) {
    kx2::pins::PoseState pose;
    // For this camera t is the image position (100, 50) and the scale 400.
    pose.t = Eigen::Vector3d(100.0, 50.0, 400.0);
    const kx2::pins::Projector proj = kx2::pins::make_projector(640, 480, 1.0, nullptr, true);
    kx2::VezModel::MatX3d v(1, 3);
    v << 0.25, -0.5, 7.0;
    ViewFrame f;
    ASSERT_TRUE(kx2::pins::fill_view_vertices(f, v, v, proj, pose));
    // 400 * 0.25 + 100 = 200, and below 400 * -0.5 + 50 = -150. The depth of 7 plays no part.
    EXPECT_FLOAT_EQ(f.xy[0], 200.f);
    EXPECT_FLOAT_EQ(f.xy[1], -150.f);
    EXPECT_FLOAT_EQ(f.jac[0], 400.f);
    EXPECT_FLOAT_EQ(f.jac[3], 400.f);
    EXPECT_FLOAT_EQ(f.jac[1], 0.f);
}

TEST(ViewStore, SharedPointerFormKeysByOwner) {
    ViewStore store;
    auto f = std::make_shared<ViewFrame>();
    // This form of publish takes no key and reads it from the owner field, so that must be set
    // first.
    f->owner = A;
    f->time = 4.0;
    store.publish(f);
    // An empty pointer is ignored and adds no frame.
    store.publish(std::shared_ptr<const ViewFrame>());
    EXPECT_EQ(store.count(A), 1u);
    ViewFrame out;
    EXPECT_TRUE(store.get(A, 4.0, 1e-6, out));
}
