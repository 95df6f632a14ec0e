// Landmark mappings and rows: loading rules, iris retargeting, weights and
// the mapping into frame pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
#include "inference_test_util.h"
#include "model/vez_model.h"

using kx2test::mapping;

namespace {

// A model without any vertex groups, for tests in which the iris key points need no retargeting.
// It is built once, on first use, and shared by the tests.
const kx2::VezModel& no_groups_model() {
    static kx2::VezModel m;
    return m;
}

// 308 key points at (10 + j, 20 + j) network pixels, confidence 0.9.
void all_points(std::vector<double>& kp, std::vector<double>& conf) {
    // assign resets every entry, so calling this again also undoes changes a test made to single
    // confidences. Coordinates alternate x and y: key point 102 is at (112, 122). The largest,
    // (317, 327), is still inside a 518 crop.
    kp.assign(2 * 308, 0.0);
    conf.assign(308, 0.9);
    for (int j = 0; j < 308; ++j) {
        kp[2 * j] = 10.0 + j;
        kp[2 * j + 1] = 20.0 + j;
    }
}

}  // namespace

TEST(SapiensLm, LoadingErrors) {
    struct Case {
        std::string file;
        std::string error;
    };
    // Each entry spoils one precondition of loading, and the text must match in full, including
    // the six decimals of the 1.5 ratio.
    const Case cases[] = {
        {"", "sapiens308_to_vez.npz not found"},
        {"/nonexistent/x.npz", "cannot open /nonexistent/x.npz"},
        {mapping("not_a_zip.npz"), "not a zip/npz: " + mapping("not_a_zip.npz")},
        {mapping("sapiens_h2c_15.npz"), "mapping head_to_crop=1.500000 but adapter is at 1.4"},
        {mapping("sapiens_no_h2c.npz"), "mapping head_to_crop=missing but adapter is at 1.4"},
        {mapping("sapiens_307.npz"), "mapping vertex/spread is not 308"},
        {mapping("sapiens_u2_vertex.npz"), "mapping vertex/spread is not 308"},
        {mapping("sapiens_all_spread_9.npz"), "no keypoint survives max_spread=8"},
        {mapping("sapiens_vertex_17821.npz"),
         "mapping vertex 17821 of key point 10 is not a head-model vertex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string err;
        EXPECT_FALSE(kx2::load_sapiens_lm_mapping(c.file, no_groups_model(), err));
        EXPECT_EQ(err, c.error);
        // The mapping is state shared by all sapiens_lm functions, which is why readiness is asked
        // without an argument. A failed load must not leave it ready, and the tests that need a
        // mapping load it themselves.
        EXPECT_FALSE(kx2::sapiens_lm_ready());
    }
}

TEST(SapiensLm, LoadsKeptPointsAndSets) {
    for (const char* f : {"sapiens308_to_vez.npz", "sapiens_i8_f4.npz"}) {
        SCOPED_TRACE(f);
        std::string err;
        ASSERT_TRUE(kx2::load_sapiens_lm_mapping(mapping(f), no_groups_model(), err)) << err;
        EXPECT_TRUE(kx2::sapiens_lm_ready());
        // 308 minus two unmapped and three spreads beyond 8 (8 itself is kept).
        const std::vector<int32_t> kept = kx2::sapiens_lm_all_vertices(false);
        // The ear set adds its own vertex, 500, after the single key points. Passing true also
        // adds the body set's vertex 600, which makes 305.
        EXPECT_EQ(kept.size(), 303u + 1u);  // plus the one ear set
        EXPECT_EQ(kept.back(), 500);
        EXPECT_EQ(kx2::sapiens_lm_all_vertices(true).size(), 305u);
        EXPECT_EQ(kx2::sapiens_lm_body_anchor_vertices(), (std::vector<int32_t>{600}));
    }
}

TEST(SapiensLm, RowsWeightsAndThresholds) {
    std::string err;
    ASSERT_TRUE(kx2::load_sapiens_lm_mapping(mapping("sapiens308_to_vez.npz"), no_groups_model(), err));
    std::vector<double> kp, conf;
    all_points(kp, conf);
    // The comparison is strict: 0.3 itself does not pass.
    conf[6] = 0.3;  // exactly the threshold: no row
    // Ear set members 100..119: only five confident.
    for (int j = 100; j < 120; ++j) conf[j] = j < 105 ? 0.9 : 0.1;
    kx2::SapiensLMRows rows;
    ASSERT_TRUE(kx2::sapiens_lm_rows(kp, conf, 0.0, 0.0, 1.0, 518, rows, false));
    // 303 kept, minus the one at 0.3, minus members 105..119 (15).
    EXPECT_EQ(rows.size(), 303u - 1u - 15u);
    double sum = 0;
    for (double w : rows.weights) sum += w;
    // The weights are scaled so that their mean is 1, whatever number of rows is left.
    EXPECT_NEAR(sum / rows.size(), 1.0, 1e-12);
    for (int32_t v : rows.vertex_ids) EXPECT_NE(v, 500);
    // Six confident members: the ear row appears at their mean.
    conf[105] = 0.9;
    ASSERT_TRUE(kx2::sapiens_lm_rows(kp, conf, 0.0, 0.0, 1.0, 518, rows, false));
    EXPECT_EQ(rows.vertex_ids.back(), 500);
    EXPECT_NEAR(rows.crop_xy[2 * (rows.size() - 1)], 10.0 + 102.5, 1e-9);
    // Body sets only when asked.
    ASSERT_TRUE(kx2::sapiens_lm_rows(kp, conf, 0.0, 0.0, 1.0, 518, rows, true));
    EXPECT_EQ(rows.vertex_ids.back(), 600);
    // Offsets and scale move points out of the crop.
    ASSERT_TRUE(kx2::sapiens_lm_rows(kp, conf, 100.0, 0.0, 1.0, 518, rows, false));
    // A scale of 0 gives no usable position. The call returns false and also empties rows, which
    // still held the result of the call before; the same goes for empty input.
    EXPECT_FALSE(kx2::sapiens_lm_rows(kp, conf, 0.0, 0.0, 0.0, 518, rows, false));
    EXPECT_EQ(rows.size(), 0u);
    EXPECT_FALSE(kx2::sapiens_lm_rows({}, {}, 0.0, 0.0, 1.0, 518, rows, false));
}

TEST(SapiensLm, IrisPointsRetargetToPupilCentresWithFourTimesTheWeight) {
    kx2::VezModel m;
    m.template_verts = kx2::VezModel::MatX3d::Zero(kx2::kVezVerts, 3);
    // The x positions decide which vertex stands for a pupil centre. The left pupil has x = 0, 1,
    // 2 with mean 1, so vertex 1001 is the closest. The other pupil has 5 and 6 with mean 5.5, a
    // tie that goes to the first vertex, 2000.
    m.template_verts(1000, 0) = 0;
    m.template_verts(1001, 0) = 1;
    m.template_verts(1002, 0) = 2;
    m.template_verts(2000, 0) = 5;
    m.template_verts(2001, 0) = 6;
    m.group_names = {"pupils", "left", "left_eye", "right_eye"};
    m.group_weights.assign(4u * kx2::kVezVerts, 0.f);
    // The weights are stored group after group, so entry (g, v) is at g * kVezVerts + v, with g
    // following the order of group_names.
    auto setw = [&](int g, int v) { m.group_weights[static_cast<size_t>(g) * kx2::kVezVerts + v] = 1.f; };
    for (int v : {1000, 1001, 1002, 2000, 2001}) setw(0, v);
    for (int v : {1000, 1001, 1002}) setw(1, v);
    // In this mapping file key point j belongs to vertex j * 37 % 17000, so 272 is on vertex
    // 10064. The eye group holding that vertex decides which pupil the key point is moved to.
    setw(2, 272 * 37 % 17000);  // key point 272 lies on the left eye
    setw(3, 273 * 37 % 17000);  // key point 273 on the right eye
    std::string err;
    ASSERT_TRUE(kx2::load_sapiens_lm_mapping(mapping("sapiens308_to_vez.npz"), m, err)) << err;
    std::vector<double> kp, conf;
    all_points(kp, conf);
    kx2::SapiensLMRows rows;
    ASSERT_TRUE(kx2::sapiens_lm_rows(kp, conf, 0.0, 0.0, 1.0, 518, rows, false));
    // Key point 271 is an ordinary neighbour with the same confidence, so it serves as the unit.
    // Scaling all weights to a mean of 1 leaves the ratio between the two unchanged.
    double w272 = 0, w271 = 0;
    int found = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows.vertex_ids[i] == 1001) ++found, w272 = rows.weights[i];
        if (rows.vertex_ids[i] == 2000) ++found;
        if (rows.vertex_ids[i] == 271 * 37 % 17000) w271 = rows.weights[i];
    }
    EXPECT_EQ(found, 2);
    EXPECT_NEAR(w272, 4.0 * w271, 1e-12);
}

TEST(SapiensLm, Frame518CanvasAndErrors) {
    // A crop filled with 7 still counts as black: the test is a low maximum, not exact zeros, and
    // the maximum found is part of the message.
    std::vector<uint8_t> crop(518u * 518u * 3u, 7);
    std::vector<float> t;
    double ox = 0, oy = 0, s = 1;
    std::string err;
    EXPECT_FALSE(kx2::sapiens_lm_frame_518(crop.data(), 518, 576, 768, t, ox, oy, s, err));
    EXPECT_EQ(err, "SapiensLM got an all-black crop (max 7)");
    EXPECT_FALSE(kx2::sapiens_lm_frame_518(nullptr, 518, 576, 768, t, ox, oy, s, err));
    EXPECT_EQ(err, "bad frame_518 args");
    crop.assign(crop.size(), 200);
    ASSERT_TRUE(kx2::sapiens_lm_frame_518(crop.data(), 518, 576, 768, t, ox, oy, s, err));
    // Canvas 506 x 674, crop shifted by (-6, 67).
    EXPECT_DOUBLE_EQ(s, 576.0 / 506.0);
    EXPECT_DOUBLE_EQ(ox, s * -6);
    EXPECT_DOUBLE_EQ(oy, s * 67);
    ASSERT_EQ(t.size(), 3u * 576u * 768u);
    // The first value lies in the fill above the crop, not in the crop itself.
    EXPECT_NEAR(t[0], (200 - 123.675f) / 58.395f, 1e-5);  // fill = median corner = 200
}

TEST(SapiensLm, DecodeSubPixel) {
    const int h = 4, w = 5;
    // Two maps of 4 rows and 5 columns, one after the other. The first peak is at column 2, row 1,
    // the second in the corner of its map.
    std::vector<float> hm(2 * h * w, 0.f);
    hm[1 * w + 2] = 1.f;
    hm[1 * w + 3] = 0.5f;  // right neighbour: shift right by 0.5 * 0.5 / 1.5
    hm[h * w + 0] = 0.2f;  // edge peak, no offset
    std::vector<double> kp, conf;
    kx2::sapiens_lm_decode(hm.data(), 2, h, w, 500, 400, kp, conf);
    // The shift is 0.25 / 1.5 = 0.167 of a cell, so x = 2.167 / 5 * 500 = 216.7. The cells above
    // and below the peak are equal, so y stays at 1 / 4 * 400 = 100.
    EXPECT_NEAR(kp[0], (2.0 + 0.25 / 1.5) / w * 500, 1e-9);
    EXPECT_NEAR(kp[1], 1.0 / h * 400, 1e-9);
    EXPECT_DOUBLE_EQ(conf[0], 1.0);
    EXPECT_DOUBLE_EQ(kp[2], 0.0);
    // The tolerance is needed because 0.2 is stored as a float and compared as a double.
    EXPECT_NEAR(conf[1], 0.2, 1e-7);
}

TEST(SapiensLm, PlateMappingAndAppendShare) {
    std::string err;
    ASSERT_TRUE(kx2::load_sapiens_lm_mapping(mapping("sapiens308_to_vez.npz"), no_groups_model(), err));
    kx2::SapiensLMRows rows;
    rows.vertex_ids = {1, 2};
    rows.crop_xy = {0, 0, 259, 518};
    rows.weights = {4, 6};
    // The second row at crop (259, 518) lands at 100 + 2 * 259 = 618 and 200 + 2 * 518 = 1236.
    // Weights pass through unchanged.
    const double box[4] = {100, 200, 1136, 1236};  // 2 frame px per crop px
    std::vector<int32_t> ids;
    std::vector<double> t, w;
    kx2::sapiens_lm_to_plate(ids, t, w, rows, box, 518);
    EXPECT_EQ(t, (std::vector<double>{100, 200, 618, 1236}));
    EXPECT_EQ(w, (std::vector<double>{4, 6}));
    // Existing rows weigh 10; share 0.5 makes the appended ones weigh 10 too.
    std::vector<int32_t> ids2 = {7, 8};
    std::vector<double> t2 = {0, 0, 0, 0}, w2 = {3, 7};
    kx2::sapiens_lm_append_plate(ids2, t2, w2, rows, box, 518, 0.5);
    ASSERT_EQ(ids2.size(), 4u);
    EXPECT_NEAR(w2[2] + w2[3], 10.0, 1e-12);
    // A share needs existing rows to be measured against. With none, nothing is appended.
    std::vector<int32_t> none_ids;
    std::vector<double> none_t, none_w;
    kx2::sapiens_lm_append_plate(none_ids, none_t, none_w, rows, box, 518, 0.5);
    EXPECT_TRUE(none_ids.empty());
}

TEST(PinLm, LoadingErrorsAndKinds) {
    std::string err;
    EXPECT_FALSE(kx2::load_pin_lm_mapping("", err));
    // Unlike the Sapiens loader, an empty path gets no message of its own here: opening it fails
    // and the message ends in the empty name.
    EXPECT_EQ(err, "cannot open ");
    EXPECT_FALSE(kx2::load_pin_lm_mapping(mapping("empty.npz"), err));
    EXPECT_EQ(err, "empty file: " + mapping("empty.npz"));
    EXPECT_FALSE(kx2::load_pin_lm_mapping(mapping("not_a_zip.npz"), err));
    EXPECT_EQ(err, "not a valid npz (zip) file: " + mapping("not_a_zip.npz"));

    ASSERT_TRUE(kx2::load_pin_lm_mapping(mapping("pin_vertex_map.npz"), err)) << err;
    EXPECT_EQ(kx2::pin_lm_n_pins(), 12);
    EXPECT_TRUE(kx2::pin_lm_kind_flags_ready());
    // In this file pin i belongs to vertex 11 * i + 3. The lookups take vertex numbers, not pin
    // numbers: pin 10 is asked for as vertex 113 and pin 9 as 102.
    EXPECT_TRUE(kx2::pin_lm_vert_is_ear(10 * 11 + 3));
    EXPECT_FALSE(kx2::pin_lm_vert_is_ear(9 * 11 + 3));
    EXPECT_TRUE(kx2::pin_lm_vert_is_body(9 * 11 + 3));
    EXPECT_EQ(kx2::pin_lm_vert_ear_side(10 * 11 + 3), 1);
    // The side is read as a signed byte, so 0xFE becomes -2. A vertex that is not an ear gives 0.
    EXPECT_EQ(kx2::pin_lm_vert_ear_side(11 * 11 + 3), -2);  // low 8 bits of 0x1FE
    EXPECT_EQ(kx2::pin_lm_vert_ear_side(3), 0);

    // Missing arrays keep the previous mapping.
    EXPECT_FALSE(kx2::load_pin_lm_mapping(mapping("pin_missing_jaw.npz"), err));
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(err.rfind("pin_vertex_map.npz missing vertex/name_weight/is_jaw68 - rerun ", 0), 0u);
    EXPECT_TRUE(kx2::pin_lm_ready());
    // A short kind array loads, without kind lookups.
    ASSERT_TRUE(kx2::load_pin_lm_mapping(mapping("pin_short_ear.npz"), err));
    EXPECT_FALSE(kx2::pin_lm_kind_flags_ready());
    EXPECT_FALSE(kx2::pin_lm_vert_is_body(9 * 11 + 3));
    EXPECT_EQ(kx2::pin_lm_vert_ear_side(10 * 11 + 3), 0);
    // Mismatched sizes and out-of-mesh vertices empty the mapping.
    for (const char* f : {"pin_mismatch.npz", "pin_vertex_17821.npz"}) {
        // The good file is loaded again before each bad one; otherwise an already empty mapping
        // would pass the checks that follow.
        ASSERT_TRUE(kx2::load_pin_lm_mapping(mapping("pin_vertex_map.npz"), err));
        EXPECT_FALSE(kx2::load_pin_lm_mapping(mapping(f), err));
        EXPECT_FALSE(kx2::pin_lm_ready());
        EXPECT_EQ(kx2::pin_lm_n_pins(), 0);
    }
    // err comes from the last file in the list above, so this check depends on the order of that
    // list.
    EXPECT_EQ(err, "pin_vertex_map.npz vertex 17821 of pin 5 is not a head-model vertex");
}

TEST(PinLm, RowsWeightsAndPositions) {
    std::string err;
    ASSERT_TRUE(kx2::load_pin_lm_mapping(mapping("pin_vertex_map.npz"), err));
    // Twelve pins with two coordinates each, in -1..1 across the crop: -1 maps to 0 and 1 to 200.
    // Equal log-sigmas give equal weights, which become 1 when scaled to a mean of 1.
    std::vector<float> coords(24, 0.f), sig(12, 0.f);
    coords[0] = -1.f;
    coords[1] = -1.f;
    coords[2] = 1.f;
    coords[3] = 1.f;
    kx2::PinLMRows rows;
    kx2::pin_lm_rows(coords, sig, 200, false, rows, nullptr);
    ASSERT_EQ(rows.size(), 12u);
    for (double w : rows.weights) EXPECT_DOUBLE_EQ(w, 1.0);
    EXPECT_EQ(rows.crop_xy[0], 0.0);
    EXPECT_EQ(rows.crop_xy[2], 200.0);
    EXPECT_EQ(rows.crop_xy[3], 200.0);
    // Log-sigma clamps at +-8.
    sig[0] = -20.f;
    sig[1] = -8.f;
    kx2::pin_lm_rows(coords, sig, 200, false, rows, nullptr);
    EXPECT_DOUBLE_EQ(rows.weights[0], rows.weights[1]);
    // Between log-sigma -8 and 0 the inverse variance differs by a factor of exp(16). Raised to
    // 1.5 that is exp(24), about 2.6e10, so the tolerance of 1e3 is a tight relative bound.
    EXPECT_NEAR(rows.weights[0] / rows.weights[2], std::pow(std::exp(16.0), 1.5), 1e3);
    // Skipping jaw pins drops the first four.
    kx2::pin_lm_rows(coords, sig, 200, true, rows, nullptr);
    EXPECT_EQ(rows.size(), 8u);
    // Outputs shorter than the mapping make no rows.
    std::vector<float> short_sig(11, 0.f);
    // The rows of the call before must be gone as well: a short output empties them and does not
    // fill the pins it could cover.
    kx2::pin_lm_rows(coords, short_sig, 200, false, rows, nullptr);
    EXPECT_EQ(rows.size(), 0u);
    const double box[4] = {10, 20, 410, 420};
    std::vector<int32_t> ids;
    std::vector<double> t, w;
    // The rows are built again because the short output left them empty. The box has 2 frame
    // pixels per crop pixel, so pin 1 at crop x = 200 lands at 10 + 400 = 410.
    kx2::pin_lm_rows(coords, sig, 200, false, rows, nullptr);
    kx2::pin_lm_to_plate(ids, t, w, rows, box, 200);
    EXPECT_EQ(t[2], 410.0);
    EXPECT_EQ(ids[0], 3);
}

TEST(PinLm, VisibilitySettings) {
    // A missing setting (null) gives the default. The power may not fall below 0, and the floor is
    // held between 1e-4 and 1, so that 5 becomes 1 and 0 becomes 1e-4.
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_pow(nullptr), 0.0);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_pow("-3"), 0.0);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_pow("2"), 2.0);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_floor(nullptr), 1e-4);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_floor("5"), 1.0);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_floor("0"), 1e-4);
    EXPECT_EQ(kx2::pin_lm_detail::parse_vis_floor("0.25"), 0.25);
}
