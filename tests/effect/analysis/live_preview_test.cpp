// The live preview: opened (and announced) only when shown and not for the
// pin-landmark source; the pre-pass fetch counts the frames it delivers.
#include <gtest/gtest.h>

#include "effect/analysis/live_preview.h"
#include "log_capture.h"
#include "src/process_objects.h"

TEST(LivePreview, OpensWhenShownOutsidePinLandmarks) {
    struct Case {
        bool show;
        int corr_source;
        bool opened;
    };
    kx2::LivePreview& mine = kx2::live_preview_of(reinterpret_cast<const void*>(0x10));
    EXPECT_EQ(&mine, &kx2::live_preview_of(reinterpret_cast<const void*>(0x10)));
    EXPECT_NE(&mine, &kx2::live_preview_of(reinterpret_cast<const void*>(0x20)));
    for (const Case& c : {Case{true, 0, true}, Case{true, 1, true}, Case{true, 4, false}, Case{false, 0, false}}) {
        kx2::AnalysisSettings s;
        s.show_live_preview = c.show;
        s.mode.corr_source = c.corr_source;
        kx2test::LogCapture log;
        kx2::LivePreview* p = kx2::open_live_preview(s, mine);
        EXPECT_EQ(p == &mine, c.opened) << c.corr_source;
        EXPECT_EQ(p == nullptr, !c.opened);
        EXPECT_EQ(log.has("Kadrix 2: Live Preview - window opened"), c.opened);
    }
}

TEST(LivePreview, CountsDeliveredFrames) {
    kx2::LivePreview preview;
    const kx2::AnalysisFrameFetch odd = [](int f, std::vector<uint8_t>& px, int& w, int& h) {
        px.assign(3, 0);
        w = h = 1;
        return f % 2 == 1;
    };
    const kx2::AnalysisFrameFetch counted = kx2::preview_counting_fetch(odd, &preview);
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    for (int f = 0; f < 5; ++f) EXPECT_EQ(counted(f, px, w, h), f % 2 == 1);
    EXPECT_EQ(preview.frames_seen.load(), 2);
    EXPECT_TRUE(static_cast<bool>(kx2::preview_counting_fetch(odd, nullptr)));
}

// The host's unload gives the previews back: the next Analyze after a reload
// starts from a fresh one.
TEST(LivePreview, UnloadGivesThePreviewsBack) {
    const void* const effect = reinterpret_cast<const void*>(0x30);
    kx2::live_preview_of(effect).frames_seen = 5;
    EXPECT_EQ(kx2::live_preview_of(effect).frames_seen.load(), 5);
    hostweave::release_process_objects();
    EXPECT_EQ(kx2::live_preview_of(effect).frames_seen.load(), 0);
}
