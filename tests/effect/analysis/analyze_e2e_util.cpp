/*
 * Sets up the model folder for the Analyze end-to-end tests and measures how far the pose keys in
 * a host dump lie from a clip's known truth. The linking functions build a list of target and name
 * pairs and hand it to one helper, where a later pair with the same name replaces an earlier one.
 * For the comparison, the dump text is parsed into maps from frame to values, the angles become a
 * matrix, and position and scale are brought to pixels and pixels per metre before they are held
 * against the truth rows. Per-frame errors then feed the worst and mean summary, while the jitter
 * measure works from the dump alone. The functions share no state, so tests may call them in any
 * order.
 */
#include "tests/effect/analysis/analyze_e2e_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace e2etest {

namespace {

using Links = std::vector<std::pair<std::string, std::string>>;

// Links dir/name -> target for each (target, name); empty on success, else
// the link that failed.
std::string make_links(const Links& links, const std::string& dir) {
    for (const auto& l : links) {
        const std::string to = dir + "/" + l.second;
        // symlink() fails when the name already exists, so a link left by an earlier entry or call
        // goes first. The result is ignored because a name that isn't there yet is fine.
        unlink(to.c_str());
        if (symlink(l.first.c_str(), to.c_str()) != 0) return to;
    }
    return std::string();
}

}  // namespace

std::string link_clip_models(const std::string& fixtures, const std::string& dir, bool clip_landmarks) {
    Links links;
    const std::string standin = fixtures + "/standin_networks";
    for (const char* name : {"rtmdet_m.onnx", "pose_0.4b_fp32_768x576_ts.onnx", "rfdetr-nano.onnx",
                             "scrfd_10g_bnkps.onnx", "glintr100.onnx", "da3base_depth_518.onnx"})
        links.emplace_back(standin + "/" + name, name);
    links.emplace_back(standin + "/clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx",
                       "a1_sapiens2_segaug_full_518_ts.onnx");
    links.emplace_back(fixtures + "/vez_head.npz", "vez_head.npz");
    if (clip_landmarks)
        for (const char* name : {"pose_0.4b_fp32_768x576_ts.onnx", "pin_h02_flipfix_518_ts.onnx",
                                 "sapiens308_to_vez.npz", "pin_vertex_map.npz"})
            links.emplace_back(fixtures + "/clip_landmarks/" + name, name);
    else
        links.emplace_back(fixtures + "/sapiens308_to_vez.npz", "sapiens308_to_vez.npz");
    return make_links(links, dir);
}

// Starts from the full landmark set of link_clip_models and links over it, so that call has to
// come first.
std::string link_table_models(const std::string& fixtures, const std::string& dir, bool head_b, bool every_standin) {
    const std::string failed = link_clip_models(fixtures, dir, true);
    if (!failed.empty()) return failed;
    Links links;
    const std::string standin = fixtures + "/standin_networks";
    if (head_b) {
        // Head B's model goes in under the plain name vez_head.npz, replacing the first head's
        // link. The mappings linked by the first call stay in place.
        links.emplace_back(fixtures + "/vez_head_b.npz", "vez_head.npz");
        for (const char* name : {"a1_sapiens2_segaug_full_518_ts.onnx", "pose_0.4b_fp32_768x576_ts.onnx",
                                 "pin_h02_flipfix_518_ts.onnx"})
            links.emplace_back(fixtures + "/clip_landmarks_b/" + name, name);
    }
    if (every_standin)
        for (const char* name : {"sam2.1_hiera_small_encoder_1024_ts.onnx", "sam2.1_hiera_small_decoder_ts.onnx",
                                 "sapiens2_pointmap_0.4b_ts.onnx", "sapiens2_seg_0.4b_dml16.onnx"})
            links.emplace_back(standin + "/" + name, name);
    return make_links(links, dir);
}

namespace {

// A file that can't be opened gives an empty list, just like one without rows, so callers check
// the size.
std::vector<TruthFrame> read_truth_rows(const std::string& path) {
    std::vector<TruthFrame> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        TruthFrame t;
        int o = 0;
        ss >> t.frame >> o;
        t.outlier = o != 0;
        for (double& v : t.R) ss >> v;
        for (double& v : t.t) ss >> v;
        // The stream fails if a number is missing or unreadable, which drops blank and short rows
        // whole. Extra columns are ignored.
        if (ss) out.push_back(t);
    }
    return out;
}

}  // namespace

std::vector<TruthFrame> read_truth(const std::string& clip) { return read_truth_rows(clip + "/truth.txt"); }

std::vector<TruthFrame> read_steady(const std::string& clip) { return read_truth_rows(clip + "/steady.txt"); }

// Finds the parameter's header line, then reads the unbroken run of key lines below it. An unknown
// parameter and one without keys both give an empty map; key_count tells them apart.
std::map<int, std::vector<double>> keys_of(const std::string& out, const std::string& id) {
    std::map<int, std::vector<double>> keys;
    // The trailing space ends the id, so a longer id that begins with the same letters doesn't
    // match.
    const std::string head = "  param " + id + " ";
    size_t p = out.find(head);
    if (p == std::string::npos) return keys;
    p = out.find('\n', p);
    // p stays on the newline before the line being tested, so p + 1 is the line's start. The first
    // line without the key prefix ends the run.
    while (p != std::string::npos && out.compare(p + 1, 5, "    @") == 0) {
        const size_t e = out.find('\n', p + 1);
        // Skips the newline and the five prefix characters. With p = 0 and "    @12 = 3.5" ending
        // at e = 14, the 8 characters from 6 on are "12 = 3.5".
        const std::string line = out.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
        int frame = 0;
        double a = 0, b = 0;
        // The count of converted fields tells one value from two. A quoted text value converts the
        // frame number alone and so stores nothing.
        const int got = std::sscanf(line.c_str(), "%d = %lf,%lf", &frame, &a, &b);
        if (got == 2) keys[frame] = {a};
        if (got == 3) keys[frame] = {a, b};
        p = e;
    }
    return keys;
}

namespace {

// "@frame = \"text\"" lines after "param ID ".
std::map<int, std::string> text_keys_of(const std::string& out, const std::string& id) {
    std::map<int, std::string> keys;
    const std::string head = "  param " + id + " ";
    size_t p = out.find(head);
    if (p == std::string::npos) return keys;
    p = out.find('\n', p);
    while (p != std::string::npos && out.compare(p + 1, 5, "    @") == 0) {
        const size_t e = out.find('\n', p + 1);
        const std::string line = out.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
        int frame = 0;
        const size_t q0 = line.find('"'), q1 = line.rfind('"');
        // Takes the text from the first quote to the last, so quotes inside it survive. A lone
        // quote is refused, while an empty pair stores an empty string.
        if (std::sscanf(line.c_str(), "%d =", &frame) == 1 && q0 != std::string::npos && q1 > q0)
            keys[frame] = line.substr(q0 + 1, q1 - q0 - 1);
        p = e;
    }
    return keys;
}

// Collects 6 bits per character and emits a byte once 8 are there. For "TW" the values 19 and 22
// make 19 * 64 + 22 = 1238 in 12 bits; shifting out the 4 spare bits gives 77, and those 4 wait
// for the next character.
std::vector<uint8_t> base64_bytes(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        // Padding, line breaks and other characters outside the alphabet are passed over; bits
        // left over at the end are dropped.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// 8-byte little-endian double slot of a record.
double slot(const std::vector<uint8_t>& b, size_t i) {
    double v = 0;
    // A slot past the end reads as 0, so callers that must notice a short record check its size
    // first. The bytes are copied as they stand, which takes a little-endian host.
    if (8 * i + 8 <= b.size()) std::memcpy(&v, b.data() + 8 * i, 8);
    return v;
}

using Mat3 = std::array<double, 9>;

Mat3 mul3(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return c;
}

// Rodrigues' formula: cos I + sin K + (1 - cos) k k^T, row-major. A quarter turn about z, (0, 0,
// pi/2), gives the rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
Mat3 axis_angle(double x, double y, double z) {
    const double th = std::sqrt(x * x + y * y + z * z);
    Mat3 r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Without this a joint at rest would divide by zero and fill the matrix with NaN.
    if (th < 1e-12) return r;
    const double k[3] = {x / th, y / th, z / th}, c = std::cos(th), s = std::sin(th);
    const double K[9] = {0, -k[2], k[1], k[2], 0, -k[0], -k[1], k[0], 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = (i == j ? c : 0.0) + s * K[3 * i + j] + (1 - c) * k[i] * k[j];
    return r;
}

// The posed head's rotation of a vez_data record: the root rotation, then
// the root and head joints (slots 1-9 R row-major, 396-407 four joints'
// axis-angle rotations).
bool posed_head(const std::string& text, Mat3& out) {
    const std::vector<uint8_t> b = base64_bytes(text);
    // Slots 0 to 407 must be present, 3264 bytes, or slot() would quietly supply zeros for the
    // joints.
    if (b.size() < 8 * 408) return false;
    Mat3 R{};
    for (size_t i = 0; i < 9; ++i) R[i] = slot(b, 1 + i);
    const Mat3 j0 = axis_angle(slot(b, 396), slot(b, 397), slot(b, 398));
    const Mat3 j1 = axis_angle(slot(b, 399), slot(b, 400), slot(b, 401));
    // Parent before child: the first joint turns within the root's frame and the second within the
    // first's, so the factors can't be swapped.
    out = mul3(mul3(R, j0), j1);
    // out is already written here, so on false the caller must not use it.
    for (double v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

bool perspective_track(const std::string& out) {
    const auto k = text_keys_of(out, "vez_track_k");
    if (k.empty()) return false;
    // The map is ordered by frame, so this is the record of the earliest key.
    const std::vector<uint8_t> b = base64_bytes(k.begin()->second);
    // The bytes are joined lowest first. Each is widened to unsigned before shifting, as the top
    // one could otherwise shift into an int's sign bit.
    return b.size() >= 4 && (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) ==
                                0x53484F54u;
}

// Returns -1 when the parameter isn't in the dump, which keeps that case apart from a parameter
// with 0 keys.
int key_count(const std::string& out, const std::string& id) {
    const std::string head = "  param " + id + " ";
    const size_t p = out.find(head);
    if (p == std::string::npos) return -1;
    const size_t k = out.find("keys=", p);
    return k == std::string::npos ? -1 : std::atoi(out.c_str() + k + 5);
}

std::array<double, 9> rotation_from_keys(double pitch_deg, double yaw_deg, double roll_deg) {
    const double d = M_PI / 180.0;
    const double cx = std::cos(pitch_deg * d), sx = std::sin(pitch_deg * d);
    const double cy = std::cos(yaw_deg * d), sy = std::sin(yaw_deg * d);
    const double cz = std::cos(roll_deg * d), sz = std::sin(roll_deg * d);
    const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    auto mul = [](const double* a, const double* b, double* c) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // The target is cleared before the inputs are fully read, so it must not be one of
                // them; hence the separate t below.
                c[3 * i + j] = 0;
                for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
            }
    };
    double t[9];
    std::array<double, 9> r{};
    mul(Ry, Rx, t);
    mul(t, Rz, r.data());
    return r;
}

// The sum of elementwise products is the trace of a^T b, which equals 1 + 2 cos(angle). Equal
// rotations give 3 and 0 degrees; a trace of 1 gives 90 degrees.
double angle_between(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    double tr = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) tr += a[3 * k + i] * b[3 * k + i];
    // Rounding can push the cosine just past 1, where acos returns NaN, so it is clamped.
    return std::acos(std::max(-1.0, std::min(1.0, (tr - 1.0) / 2.0))) * 180.0 / M_PI;
}

namespace {

// Projected head origin (px) and pixels per metre there.
void truth_placement(const TruthFrame& t, const PoseCompare& how, double& u, double& v, double& s) {
    if (!how.perspective_truth) {
        u = t.t[0];
        v = t.t[1];
        s = t.t[2];
        return;
    }
    // Pinhole projection; the depth t[2] must not be zero. With focal 1280, width 1280 and t =
    // (0.1, 0, 2), u is 64 + 640 = 704 and s is 640 pixels per metre.
    u = how.focal_px * t.t[0] / t.t[2] + how.width / 2.0;
    v = how.focal_px * t.t[1] / t.t[2] + how.height / 2.0;
    s = how.focal_px / t.t[2];
}

}  // namespace

std::vector<FrameErrors> frame_errors(const std::string& out, const std::vector<TruthFrame>& truth,
                                      const PoseCompare& how, std::vector<int>* missing) {
    const auto pitch = keys_of(out, "pitch"), yaw = keys_of(out, "yaw"), roll = keys_of(out, "roll");
    const auto pos = keys_of(out, "head_pos"), scale = keys_of(out, "scale");
    const auto records = text_keys_of(out, "vez_data");
    std::vector<FrameErrors> rows;
    // Walks the truth, not the keys, so a keyed frame without a truth row is not compared.
    for (const TruthFrame& t : truth) {
        if (t.outlier) continue;
        // These checks guard the at() and index calls below. A missing vez_data record doesn't
        // exclude a frame.
        if (!(pitch.count(t.frame) && yaw.count(t.frame) && roll.count(t.frame) && pos.count(t.frame) &&
              scale.count(t.frame) && pos.at(t.frame).size() == 2)) {
            if (missing) missing->push_back(t.frame);
            continue;
        }
        FrameErrors r;
        r.frame = t.frame;
        const auto R = rotation_from_keys(pitch.at(t.frame)[0], yaw.at(t.frame)[0], roll.at(t.frame)[0]);
        r.rotation_deg = angle_between(R, t.R);
        Mat3 posed{};
        // The condition fills posed before angle_between reads it. A missing, short or non-finite
        // record falls back to the keyed error.
        r.posed_rotation_deg =
            records.count(t.frame) && posed_head(records.at(t.frame), posed) ? angle_between(posed, t.R) : r.rotation_deg;
        // head_pos is in percent of the frame: 50 at width 1280 is 640 px.
        const double u = pos.at(t.frame)[0] / 100.0 * how.width, v = pos.at(t.frame)[1] / 100.0 * how.height;
        double tu = 0, tv = 0, ts = 0;
        truth_placement(t, how, tu, tv, ts);
        const double key_scale = scale.at(t.frame)[0];
        // A perspective key holds depth, so a depth of 2 at focal 1280 becomes 640 pixels per
        // metre, the unit truth_placement returns.
        const double s = how.perspective_keys ? how.focal_px / key_scale : key_scale;
        r.position_px = std::hypot(u - tu, v - tv);
        r.scale_pct = std::fabs(s / ts - 1.0) * 100.0;
        rows.push_back(r);
    }
    return rows;
}

namespace {

// Rotation vector (radians) of a rotation matrix.
std::array<double, 3> log_rotation(const Mat3& R) {
    const double c = std::max(-1.0, std::min(1.0, (R[0] + R[4] + R[8] - 1.0) / 2.0));
    const double th = std::acos(c);
    // The antisymmetric part of R is 2 sin(angle) times the axis. For a quarter turn about z it is
    // (0, 0, 2), and the factor pi/4 below makes it (0, 0, pi/2).
    const std::array<double, 3> v{R[7] - R[5], R[2] - R[6], R[3] - R[1]};
    // Near zero the factor angle / (2 sin(angle)) tends to 1/2 but would be computed as 0/0.
    if (th < 1e-9) return {v[0] / 2, v[1] / 2, v[2] / 2};
    const double k = th / (2.0 * std::sin(th));
    return {k * v[0], k * v[1], k * v[2]};
}

Mat3 transpose3(const Mat3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

}  // namespace

KeyJitter key_jitter(const std::string& out, const PoseCompare& how, int skip) {
    const auto pitch = keys_of(out, "pitch"), yaw = keys_of(out, "yaw"), roll = keys_of(out, "roll");
    const auto pos = keys_of(out, "head_pos");
    auto keyed = [&](int f) {
        return pitch.count(f) && yaw.count(f) && roll.count(f) && pos.count(f) && pos.at(f).size() == 2;
    };
    auto rot = [&](int f) { return rotation_from_keys(pitch.at(f)[0], yaw.at(f)[0], roll.at(f)[0]); };
    KeyJitter j;
    double sum_rot = 0, sum_pos = 0;
    for (const auto& kv : pitch) {
        const int f = kv.first;
        // The triple around f touches skip when f is skip or next to it: skip 27 drops 26, 27 and
        // 28. The ends of a keyed run fall out for want of a neighbour.
        if (std::abs(f - skip) <= 1 || !keyed(f - 1) || !keyed(f) || !keyed(f + 1)) continue;
        // Steps are taken as relative rotations, the transpose being the inverse, so an angle key
        // that wraps by 360 degrees adds no jitter. Yaw 0, 3.5, 7 contributes nothing; 0, 3.5, 8
        // contributes 1 degree.
        const std::array<double, 3> w0 = log_rotation(mul3(transpose3(rot(f - 1)), rot(f)));
        const std::array<double, 3> w1 = log_rotation(mul3(transpose3(rot(f)), rot(f + 1)));
        for (int d = 0; d < 3; ++d) sum_rot += (w1[d] - w0[d]) * (w1[d] - w0[d]);
        // Steady motion cancels out. Positions 50, 50.1 and 50.3 percent leave 0.1 percent, 1.28
        // px at width 1280.
        const double dx = (pos.at(f + 1)[0] - 2 * pos.at(f)[0] + pos.at(f - 1)[0]) / 100.0 * how.width;
        const double dy = (pos.at(f + 1)[1] - 2 * pos.at(f)[1] + pos.at(f - 1)[1]) / 100.0 * how.height;
        sum_pos += dx * dx + dy * dy;
        ++j.triples;
    }
    // Without a usable triple the results stay 0, which looks like perfectly steady keys, so
    // callers need to check triples.
    if (j.triples > 0) {
        j.rotation_deg = std::sqrt(sum_rot / j.triples) * 180.0 / M_PI;
        j.position_px = std::sqrt(sum_pos / j.triples);
    }
    return j;
}

PoseErrors compare_pose_keys(const std::string& out, const std::vector<TruthFrame>& truth, const PoseCompare& how,
                             const std::string& tag) {
    PoseErrors e;
    double sum_rot = 0, sum_pos = 0;
    for (const FrameErrors& r : frame_errors(out, truth, how, &e.missing)) {
        std::printf("%s frame %2d: rotation %.2f deg, position %.2f px, scale %.2f %%\n", tag.c_str(), r.frame,
                    r.rotation_deg, r.position_px, r.scale_pct);
        e.worst_rotation_deg = std::max(e.worst_rotation_deg, r.rotation_deg);
        e.worst_position_px = std::max(e.worst_position_px, r.position_px);
        e.worst_scale_pct = std::max(e.worst_scale_pct, r.scale_pct);
        sum_rot += r.rotation_deg;
        sum_pos += r.position_px;
        ++e.frames;
    }
    // With nothing compared, max avoids 0/0 and all errors read 0. Callers should therefore check
    // frames or missing before relying on the limits.
    e.mean_rotation_deg = sum_rot / std::max(1, e.frames);
    e.mean_position_px = sum_pos / std::max(1, e.frames);
    std::printf("%s: rotation worst %.2f deg (mean %.2f), head position worst %.2f px, scale worst %.2f %% over %d "
                "frames\n",
                tag.c_str(), e.worst_rotation_deg, e.mean_rotation_deg, e.worst_position_px, e.worst_scale_pct,
                e.frames);
    std::fflush(stdout);
    return e;
}

}  // namespace e2etest
