// Software compositing of the render context, the source colour conversion
// and the handling of bad image views.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/analysis_context.h"
#include "src/image_buf.h"

namespace hostweave {
namespace {

// Runs the compositing helpers on tiny float images and compares the pixels with hand-worked
// values. The numbers only add up for premultiplied colour: in the first blend case blue becomes 0
// + 1 * (1 - 0.5) = 0.5, while the source's red is added unscaled. Tables check the arithmetic
// through One, then Img adds size and stride to show which pixels are touched. The later tests
// turn to views that must be refused and to the byte tables for source colour.
constexpr float kTol = 1e-5f;

void expect_px(const Pixel& got, const Pixel& want, const std::string& what) {
    EXPECT_NEAR(got.r, want.r, kTol) << what;
    EXPECT_NEAR(got.g, want.g, kTol) << what;
    EXPECT_NEAR(got.b, want.b, kTol) << what;
    EXPECT_NEAR(got.a, want.a, kTol) << what;
}

// A one-pixel image that owns its pixel.
struct One {
    Pixel p;
    explicit One(Pixel v) : p(v) {}
    // The view points at p itself, so a helper's writes show up in p. The object has to outlive
    // the view.
    ImageBuf view() { return ImageBuf::wrap(&p, 1, 1, 1); }
};

struct Img {
    std::vector<Pixel> px;
    ImageBuf view;
    Img(int w, int h, Pixel fill, int stride = 0) {
        // A missing or too small stride becomes the width, so rows are packed unless padding is
        // asked for. Img(4, 4, fill, 6) holds 24 pixels, two of padding at the end of each row.
        if (stride < w) stride = w;
        px.assign(static_cast<size_t>(stride) * h, fill);
        view = ImageBuf::wrap(px.data(), w, h, stride);
    }
};

struct BlendCase {
    const char* name;
    BlendMode mode;
    Pixel s, d, want;
};

TEST(CoreImageOps, BlendModesTable) {
    // Modes such as multiply work on unpremultiplied colours and then mix by alpha: s * (1 - da) +
    // d * (1 - sa) + sa * da * B. In the partial multiply case the colours are 0.5 and 1, so B =
    // 0.5 and the result is 0.125 + 0.25 + 0.125 = 0.5, with alpha 0.5 + 0.5 - 0.25 = 0.75. Dodge
    // with source 1 must give 1 and burn with source 0 must give 0, where a plain division would
    // be by zero.
    const BlendCase cases[] = {
        {"normal", BlendMode::Normal, {0.5f, 0, 0, 0.5f}, {0, 0, 1, 1}, {0.5f, 0, 0.5f, 1}},
        {"behind", BlendMode::Behind, {0.5f, 0, 0, 0.5f}, {0, 0, 0.5f, 0.5f}, {0.25f, 0, 0.5f, 0.75f}},
        {"add clamps alpha only", BlendMode::Add, {0.6f, 0.2f, 0, 0.8f}, {0.6f, 0, 0, 0.5f}, {1.2f, 0.2f, 0, 1}},
        {"multiply opaque", BlendMode::Multiply, {0.5f, 0.2f, 1, 1}, {0.5f, 1, 0.3f, 1}, {0.25f, 0.2f, 0.3f, 1}},
        {"multiply partial alpha", BlendMode::Multiply, {0.25f, 0.25f, 0.25f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f, 0.5f, 0.5f, 0.75f}},
        {"screen", BlendMode::Screen, {0.5f, 0, 1, 1}, {0.5f, 0.4f, 0, 1}, {0.75f, 0.4f, 1, 1}},
        {"overlay", BlendMode::Overlay, {0.2f, 0.2f, 0, 1}, {0.6f, 0.4f, 0, 1}, {0.36f, 0.16f, 0, 1}},
        {"softlight", BlendMode::SoftLight, {0.75f, 0.75f, 0.25f, 1}, {0.64f, 0.2f, 0.5f, 1},
         {0.72f, 0.324f, 0.375f, 1}},
        {"dodge", BlendMode::ColorDodge, {1, 0.5f, 0.5f, 1}, {0, 0.25f, 0.8f, 1}, {1, 0.5f, 1, 1}},
        {"burn", BlendMode::ColorBurn, {0, 0.5f, 0.5f, 1}, {1, 0.75f, 0.25f, 1}, {0, 0.5f, 0, 1}},
        {"difference", BlendMode::Difference, {0.2f, 0.7f, 0, 1}, {0.7f, 0.2f, 0, 1}, {0.5f, 0.5f, 0, 1}},
        {"exclusion", BlendMode::Exclusion, {0.5f, 1, 0, 1}, {0.5f, 1, 0, 1}, {0.5f, 0, 0, 1}},
        {"lighten", BlendMode::Lighten, {0.2f, 0.9f, 0, 1}, {0.7f, 0.1f, 0, 1}, {0.7f, 0.9f, 0, 1}},
        {"darken", BlendMode::Darken, {0.2f, 0.9f, 0, 1}, {0.7f, 0.1f, 0, 1}, {0.2f, 0.1f, 0, 1}},
        {"both transparent", BlendMode::Screen, {0.3f, 0.3f, 0.3f, 0}, {0.2f, 0.2f, 0.2f, 0}, {0, 0, 0, 0}},
        {"source transparent keeps dst", BlendMode::Multiply, {0, 0, 0, 0}, {0.3f, 0.2f, 0.1f, 0.6f},
         {0.3f, 0.2f, 0.1f, 0.6f}},
        {"mode 13 untouched", static_cast<BlendMode>(13), {1, 1, 1, 1}, {0.3f, 0.2f, 0.1f, 0.6f},
         {0.3f, 0.2f, 0.1f, 0.6f}},
        {"negative mode untouched", static_cast<BlendMode>(-1), {1, 1, 1, 1}, {0.3f, 0.2f, 0.1f, 0.6f},
         {0.3f, 0.2f, 0.1f, 0.6f}},
    };
    for (const BlendCase& c : cases) {
        One s(c.s), d(c.d);
        ImageBuf dv = d.view();
        imageops::blend(s.view(), dv, c.mode);
        expect_px(d.p, c.want, c.name);
        // blend_pixel gets the unchanged table values, since d holds a copy, and has to agree with
        // the image version, out-of-range modes included.
        expect_px(imageops::blend_pixel(c.s, c.d, c.mode), c.want, std::string(c.name) + " (pixel)");
    }
}

TEST(CoreImageOps, BlendOpacityOnlyForNormal) {
    One s({0.5f, 0, 0, 0.5f}), d({0, 0, 1, 1});
    ImageBuf dv = d.view();
    // Opacity scales the whole premultiplied source first: red 0.5 and alpha 0.5 both become 0.25,
    // so blue keeps 1 * (1 - 0.25) = 0.75.
    imageops::blend(s.view(), dv, BlendMode::Normal, 0.5f);
    expect_px(d.p, {0.25f, 0, 0.75f, 1}, "normal at half opacity");

    // d2 and ref start out equal, so the call with an opacity must end on the same pixel as the
    // one without.
    for (float opacity : {0.3f, 1.f}) {
        One s2({0.4f, 0.2f, 0.1f, 0.8f}), d2({0.2f, 0.5f, 0.3f, 0.6f});
        One ref({0.2f, 0.5f, 0.3f, 0.6f});
        ImageBuf d2v = d2.view(), refv = ref.view();
        imageops::blend(s2.view(), d2v, BlendMode::Screen, opacity);
        imageops::blend(s2.view(), refv, BlendMode::Screen);
        expect_px(d2.p, ref.p, "screen ignores opacity");
    }
}

struct OpCase {
    const char* name;
    int op;  // which helper
    // m is the backdrop for the over and behind cases and the mask for the mask cases; the last
    // three helpers work on s alone and leave it empty.
    Pixel s, m, want;
    float arg;
};

TEST(CoreImageOps, MaskAndAlphaHelpersTable) {
    enum { Over, OverOp, Behind, AlphaMask, Attenuate, Luma, Premul, Unpremul, ClearT };
    // AlphaMask replaces the alpha by the mask's and rescales the colour to match: 0.2 * 0.25 /
    // 0.5 = 0.1. Attenuate multiplies colour and alpha by the mask's alpha instead. The 9s show
    // that mask colour plays no part in either. Luma makes the brightness of the unpremultiplied
    // mask the new alpha: 0.5 at alpha 0.5 is white, so alpha becomes 1 and red 0.2 / 0.5 = 0.4.
    // Clearing is strict: alpha equal to the threshold stays.
    const OpCase cases[] = {
        {"over", Over, {0.5f, 0.25f, 0, 0.5f}, {0.2f, 0.4f, 1, 1}, {0.6f, 0.45f, 0.5f, 1}, 0},
        {"over opacity 1 equals over", OverOp, {0.5f, 0.25f, 0, 0.5f}, {0.2f, 0.4f, 1, 1}, {0.6f, 0.45f, 0.5f, 1}, 1},
        {"over opacity 0 gives dst", OverOp, {0.5f, 0.25f, 0, 0.5f}, {0.2f, 0.4f, 1, 1}, {0.2f, 0.4f, 1, 1}, 0},
        {"behind", Behind, {0.4f, 0.4f, 0.4f, 0.8f}, {0.25f, 0, 0, 0.5f}, {0.45f, 0.2f, 0.2f, 0.9f}, 0},
        {"alpha mask rescales", AlphaMask, {0.2f, 0.4f, 0.1f, 0.5f}, {9, 9, 9, 0.25f}, {0.1f, 0.2f, 0.05f, 0.25f}, 0},
        {"alpha mask of transparent src", AlphaMask, {0.2f, 0.4f, 0.1f, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 0},
        {"attenuate", Attenuate, {0.2f, 0.4f, 0.1f, 0.5f}, {9, 9, 9, 0.5f}, {0.1f, 0.2f, 0.05f, 0.25f}, 0},
        {"luma", Luma, {0.2f, 0.4f, 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {0.4f, 0.8f, 0.2f, 1}, 0},
        {"luma weights", Luma, {0.5f, 0.5f, 0.5f, 1}, {0, 1, 0, 1}, {0.3576f, 0.3576f, 0.3576f, 0.7152f}, 0},
        {"luma of transparent mask", Luma, {0.2f, 0.4f, 0.1f, 0.5f}, {1, 1, 1, 0}, {0, 0, 0, 0}, 0},
        {"premultiply", Premul, {0.5f, 1, 0.2f, 0.5f}, {}, {0.25f, 0.5f, 0.1f, 0.5f}, 0},
        {"unpremultiply", Unpremul, {0.25f, 0.5f, 0.1f, 0.5f}, {}, {0.5f, 1, 0.2f, 0.5f}, 0},
        {"unpremultiply tiny alpha", Unpremul, {0.25f, 0.5f, 0.1f, 1e-7f}, {}, {0, 0, 0, 0}, 0},
        {"clear below threshold", ClearT, {0.25f, 0.5f, 0.1f, 0.4f}, {}, {0, 0, 0, 0}, 0.5f},
        {"clear keeps at threshold", ClearT, {0.25f, 0.5f, 0.1f, 0.5f}, {}, {0.25f, 0.5f, 0.1f, 0.5f}, 0.5f},
        {"clear threshold 0 keeps alpha 0", ClearT, {0.25f, 0.5f, 0.1f, 0}, {}, {0.25f, 0.5f, 0.1f, 0}, 0},
    };
    for (const OpCase& c : cases) {
        // out starts at 7, a value no case wants, so a helper that writes nothing fails.
        One s(c.s), m(c.m), out({7, 7, 7, 7});
        ImageBuf sv = s.view(), mv = m.view(), ov = out.view();
        Pixel got{};
        // The result sits in different places: composite_behind writes into its second image, the
        // last three change the source in place, the others fill out.
        switch (c.op) {
            case Over: imageops::composite_over(sv, mv, ov); got = out.p; break;
            case OverOp: imageops::composite_over(sv, mv, ov, c.arg); got = out.p; break;
            case Behind: imageops::composite_behind(sv, mv); got = m.p; break;
            case AlphaMask: imageops::apply_alpha_mask(sv, mv, ov); got = out.p; break;
            case Attenuate: imageops::attenuate_alpha(sv, mv, ov); got = out.p; break;
            case Luma: imageops::apply_luma_mask(sv, mv, ov); got = out.p; break;
            case Premul: imageops::premultiply(sv); got = s.p; break;
            case Unpremul: imageops::unpremultiply(sv); got = s.p; break;
            case ClearT: imageops::clear_transparent_rgb(sv, c.arg); got = s.p; break;
        }
        expect_px(got, c.want, c.name);
    }
}

TEST(CoreImageOps, InPlaceOutputAliasingInput) {
    One s({0.2f, 0.4f, 0.1f, 0.5f}), m({1, 1, 1, 0.25f});
    ImageBuf sv = s.view();
    // Source and output are one image, so the factor 0.25 / 0.5 must be worked out before the
    // source alpha is overwritten.
    imageops::apply_alpha_mask(sv, m.view(), sv);
    expect_px(s.p, {0.1f, 0.2f, 0.05f, 0.25f}, "in place");
}

TEST(CoreImageOps, OnlyTheCommonTopLeftRectangleChanges) {
    const Pixel src{1, 0, 0, 1};
    const Pixel untouched{0, 0, 1, 1};
    // The common rectangle is min(3, 2, 4) = 2 wide and min(2, 3, 4) = 2 high. The opaque source
    // makes the result inside it exactly src.
    Img a(3, 2, src), b(2, 3, untouched), out(4, 4, untouched, 6);
    imageops::composite_over(a.view, b.view, out.view);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool inside = x < 2 && y < 2;
            expect_px(out.view.at(x, y), inside ? src : untouched,
                      "pixel " + std::to_string(x) + "," + std::to_string(y));
        }
    }
    // The padding beyond the width of a strided view is never written.
    expect_px(out.px[4], untouched, "padding");
}

TEST(CoreImageOps, EmptyOrBadViewsMakeEveryHelperANoOp) {
    Pixel store[16];
    // Half-transparent grey is not neutral: laid over itself it would become 0.5 + 0.5 * 0.5 =
    // 0.75, so a stray write shows at the end.
    for (Pixel& p : store) p = Pixel{0.5f, 0.5f, 0.5f, 0.5f};
    ImageBuf good = ImageBuf::wrap(store, 4, 4, 4);

    ImageBuf null_data;  // built by hand, not through wrap
    null_data.width = 4;
    null_data.height = 4;
    null_data.stride = 4;
    // The flag says the view is good, so a helper that relied on valid alone would follow the null
    // pointer.
    null_data.valid = true;
    ImageBuf short_rows = good;
    short_rows.stride = 2;  // shorter than the width
    ImageBuf negative = good;
    negative.width = -3;
    ImageBuf zero = good;
    zero.height = 0;

    for (ImageBuf bad : {ImageBuf{}, null_data, short_rows, negative, zero}) {
        imageops::composite_over(bad, good, good);
        imageops::composite_over(good, bad, good, 0.5f);
        imageops::composite_over(good, good, bad);
        imageops::composite_behind(bad, good);
        imageops::composite_behind(good, bad);
        imageops::apply_alpha_mask(good, bad, good);
        imageops::attenuate_alpha(bad, good, good);
        imageops::apply_luma_mask(good, bad, good);
        imageops::premultiply(bad);
        imageops::unpremultiply(bad);
        imageops::clear_transparent_rgb(bad, 2.f);
        imageops::blend(bad, good, BlendMode::Screen);
        imageops::blend(good, bad, BlendMode::Normal, 0.5f);
    }
    for (const Pixel& p : store) expect_px(p, {0.5f, 0.5f, 0.5f, 0.5f}, "unchanged");
}

TEST(CoreImageOps, WrapRejectsBadViews) {
    Pixel p[8];
    struct Case {
        Pixel* data;
        int w, h, stride;
        bool ok;
    };
    const Case cases[] = {
        {p, 2, 4, 2, true}, {p, 2, 2, 4, true}, {nullptr, 2, 2, 2, false}, {p, 0, 2, 2, false},
        {p, 2, 0, 2, false}, {p, -1, 2, 2, false}, {p, 2, -5, 2, false}, {p, 4, 2, 3, false},
    };
    for (const Case& c : cases) {
        const ImageBuf v = ImageBuf::wrap(c.data, c.w, c.h, c.stride);
        EXPECT_EQ(v.valid, c.ok);
        EXPECT_EQ(v.usable(), c.ok);
        // A refused view is emptied, not only flagged, so a loop over its width and height runs
        // zero times.
        if (!c.ok) {
            EXPECT_EQ(v.data, nullptr);
            EXPECT_EQ(v.width, 0);
            EXPECT_EQ(v.height, 0);
            EXPECT_EQ(v.stride, 0);
        }
    }
}

TEST(CoreSourceColor, TransformTables) {
    uint8_t t[256];
    build_source_color_table(SourceColorTransform::DisplayReferred, t);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i);
    build_source_color_table(static_cast<SourceColorTransform>(9), t);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i);

    build_source_color_table(SourceColorTransform::SceneLinear, t);
    // The ends stay fixed while the values between are lifted: 1 becomes 8 and 46 becomes 117.
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 8);
    EXPECT_EQ(t[46], 117);
    EXPECT_EQ(t[128], 189);
    EXPECT_EQ(t[255], 255);
    for (int i = 1; i < 256; ++i) ASSERT_GE(t[i], t[i - 1]);

    build_source_color_table(SourceColorTransform::LogC3, t);
    // LogC3 lowers the dark end, 40 to 20, and has already reached 255 at 200. Such flat stretches
    // are why the order check below allows equal neighbours.
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[40], 20);
    EXPECT_EQ(t[100], 118);
    EXPECT_EQ(t[128], 192);
    EXPECT_EQ(t[200], 255);
    EXPECT_EQ(t[255], 255);
    for (int i = 1; i < 256; ++i) ASSERT_GE(t[i], t[i - 1]);

    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these
    // inputs must be settled before the cast: NaN and negative to 0, too large to 255.
    EXPECT_EQ(source_color_byte(std::nan(""), SourceColorTransform::SceneLinear), 0);
    EXPECT_EQ(source_color_byte(1e30, SourceColorTransform::SceneLinear), 255);
    EXPECT_EQ(source_color_byte(-4.0, SourceColorTransform::LogC3), 0);
}

}  // namespace
}  // namespace hostweave
