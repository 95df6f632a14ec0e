/*
 * Turns one parameter vector into posed head vertices. Init() must succeed first: it keeps a
 * pointer to the tables, which therefore have to outlive the model, and sizes the work buffers.
 * Forward() then shapes the template, derives the joints from it, bends the jaw, skins the
 * vertices and rotates the whole head. Its intermediate results live in members, so one instance
 * cannot run two evaluations at the same time. The static helpers hold no state.
 */
#include "tracking/flame_model.h"

#include <cmath>
#include <cstring>

#include <Eigen/Dense>

namespace kx2 {

bool FlameModel::Init(const FlameData& d) {
    if (!d.loaded) return false;
    data = &d;
    v_shaped.resize(kFlameCoordCount);
    v_posed.resize(kFlameCoordCount);
    joints.resize(kFlameJointCount * 3);
    ready = true;
    return true;
}

// Scales and shifts x and y and ignores z: with s = 2 and tx = 10, x = 3 lands at 16.
void FlameModel::ProjectTo2D(const float* v, int count, float s, float tx, float ty, float* out) {
    for (int i = 0; i < count; ++i) {
        out[2 * i] = s * v[3 * i] + tx;
        out[2 * i + 1] = s * v[3 * i + 1] + ty;
    }
}

// Builds a rotation from two vectors that need be neither unit length nor perpendicular; they
// become the first column and a hint for the second. Input (2, 0, 0, 1, 3, 0) gives a = (1, 0, 0),
// c = (0, 0, 1) and d = (0, 1, 0), the identity. Parallel or zero vectors leave zero columns,
// which is not a rotation.
void FlameModel::GramSchmidt6DOF(const float* six, float* R) {
    float a[3] = {six[0], six[1], six[2]};
    const float b[3] = {six[3], six[4], six[5]};
    const float na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (na > 1e-8f)
        for (float& v : a) v /= na;
    float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float nc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (nc > 1e-8f)
        for (float& v : c) v /= nc;
    const float d[3] = {c[1] * a[2] - c[2] * a[1], c[2] * a[0] - c[0] * a[2], c[0] * a[1] - c[1] * a[0]};
    for (int r = 0; r < 3; ++r) {
        R[3 * r] = a[r];
        R[3 * r + 1] = d[r];
        R[3 * r + 2] = c[r];
    }
}

void FlameModel::RotationToRPY(const float* R, float& roll, float& pitch, float& yaw) {
    const float K = 57.295776f;
    const float s = std::sqrt(R[0] * R[0] + R[1] * R[1]);
    float ax, az;
    // Near this pole only a combination of two angles can be recovered, so az is fixed at zero and
    // ax takes all of it.
    if (s < 1e-6f) {
        ax = std::atan2(-R[7], R[4]);
        az = 0.f;
    } else {
        ax = std::atan2(R[5], R[8]);
        az = std::atan2(R[1], R[0]);
    }
    const float ay = std::atan2(-R[2], s);
    roll = az * K;
    // Pitch is measured from a half turn, so the identity matrix gives -180. An ax of -170 degrees
    // becomes -350, which the loop below wraps to 10.
    pitch = ax * K - 180.f;
    yaw = ay * K;
    for (float* v : {&roll, &pitch, &yaw}) {
        while (*v < -180.f) *v += 360.f;
        while (*v > 180.f) *v -= 360.f;
    }
}

void FlameModel::MatMul4x4(const float* A, const float* B, float* C) {
    // The product is built aside so that C may be the same array as A or B.
    float tmp[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0.f;
            for (int k = 0; k < 4; ++k) s += A[4 * r + k] * B[4 * k + c];
            tmp[4 * r + c] = s;
        }
    std::memcpy(C, tmp, sizeof tmp);
}

void FlameModel::Rodrigues(const float* r, float* R) {
    // The small term keeps theta above zero, so a zero vector gives the identity instead of a
    // division by zero.
    const float theta = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + 1e-16f);
    const float k[3] = {r[0] / theta, r[1] / theta, r[2] / theta};
    const float c = std::cos(theta), s = std::sin(theta), t = 1.f - c;
    const float K[9] = {0.f, -k[2], k[1], k[2], 0.f, -k[0], -k[1], k[0], 0.f};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            R[3 * i + j] = (i == j ? c : 0.f) + t * k[i] * k[j] + s * K[3 * i + j];
}

// Reads params as 400 blend coefficients, the jaw's axis-angle vector at 400..402 and the six
// rotation values at 403..408. Returns false without touching out when Init() has not succeeded.
bool FlameModel::Forward(const float* params, float* out) {
    if (!ready || !data) return false;
    const FlameData& d = *data;
    using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // A local copy takes the offset on coefficient 22, so the caller's array stays unchanged.
    float coef[kFlameBlendCount];
    std::memcpy(coef, params, sizeof coef);
    coef[22] += 2.5f;

    // Blend shapes: one dot product of 400 per coordinate.
    Eigen::Map<const RowMat> shapedirs(d.shapedirs.data(), kFlameCoordCount, kFlameBlendCount);
    Eigen::Map<const Eigen::VectorXf> c(coef, kFlameBlendCount);
    Eigen::Map<Eigen::VectorXf> vs(v_shaped.data(), kFlameCoordCount);
    Eigen::Map<const Eigen::VectorXf> vt(d.v_template.data(), kFlameCoordCount);
    vs.noalias() = shapedirs * c;
    vs += vt;

    // Rest joints.
    Eigen::Map<const RowMat> jreg(d.J_regressor.data(), kFlameJointCount, kFlameVertexCount);
    Eigen::Map<const RowMat> vs3(v_shaped.data(), kFlameVertexCount, 3);
    // Joints are regressed from the shaped vertices before any pose is applied, so they follow the
    // identity of this head.
    Eigen::Matrix<float, kFlameJointCount, 3, Eigen::RowMajor> J = jreg * vs3;
    for (int j = 0; j < kFlameJointCount; ++j)
        for (int k = 0; k < 3; ++k) joints[3 * j + k] = J(j, k);

    // Only the jaw is articulated.
    for (int j = 0; j < kFlameJointCount; ++j) {
        std::memset(joint_rotations[j], 0, sizeof joint_rotations[j]);
        joint_rotations[j][0] = joint_rotations[j][4] = joint_rotations[j][8] = 1.f;
    }
    Rodrigues(params + 400, joint_rotations[2]);

    // The feature is each rotation minus the identity for joints 1 to 4, 4 * 9 = 36 values with
    // the root left out. A jaw at rest gives all zeros and therefore no correction.
    float feature[kFlamePoseFeatures];
    for (int j = 1; j < kFlameJointCount; ++j)
        for (int r = 0; r < 3; ++r)
            for (int cc = 0; cc < 3; ++cc)
                feature[9 * (j - 1) + 3 * r + cc] = joint_rotations[j][3 * r + cc] - (r == cc ? 1.f : 0.f);
    Eigen::Map<const RowMat> posedirs(d.posedirs.data(), kFlamePoseFeatures, kFlameCoordCount);
    Eigen::Map<const Eigen::VectorXf> f(feature, kFlamePoseFeatures);
    Eigen::Map<Eigen::VectorXf> vp(v_posed.data(), kFlameCoordCount);
    vp.noalias() = posedirs.transpose() * f;
    vp += vs;

    // Kinematic chain and skinning transforms.
    for (int j = 0; j < kFlameJointCount; ++j) {
        const int p = d.kintree_parents[j];
        float local[16] = {};
        for (int r = 0; r < 3; ++r) {
            for (int cc = 0; cc < 3; ++cc) local[4 * r + cc] = joint_rotations[j][3 * r + cc];
            // A child stores its offset from the parent, the root its absolute position; chaining
            // the matrices adds the offsets up again.
            local[4 * r + 3] = p < 0 ? joints[3 * j + r] : joints[3 * j + r] - joints[3 * p + r];
        }
        local[15] = 1.f;
        if (p < 0)
            std::memcpy(world_transforms[j], local, sizeof local);
        else
            MatMul4x4(world_transforms[p], local, world_transforms[j]);
        std::memcpy(skin_transforms[j], world_transforms[j], sizeof local);
        for (int r = 0; r < 3; ++r) {
            float rj = 0.f;
            for (int k = 0; k < 3; ++k) rj += world_transforms[j][4 * r + k] * joints[3 * j + k];
            // Removing the rotated rest joint lets the matrix act directly on rest-pose vertices.
            // Without rotation the world translation equals the joint itself, so the difference is
            // zero and vertices stay in place.
            skin_transforms[j][4 * r + 3] = world_transforms[j][4 * r + 3] - rj;
        }
    }

    float G[9];
    GramSchmidt6DOF(params + 403, G);
    const float* tc = d.template_center.data();
    for (int v = 0; v < kFlameVertexCount; ++v) {
        float T[12] = {};
        const float* w = &d.weights[5 * v];
        // Blends the top three rows of the five joint matrices by this vertex's weights.
        for (int j = 0; j < kFlameJointCount; ++j)
            for (int k = 0; k < 12; ++k) T[k] += w[j] * skin_transforms[j][k];
        const float* p = &v_posed[3 * v];
        float q[3];
        for (int r = 0; r < 3; ++r)
            q[r] = T[4 * r] * p[0] + T[4 * r + 1] * p[1] + T[4 * r + 2] * p[2] + T[4 * r + 3] - tc[r];
        // Centring and this z shift come before the global rotation, so the head turns about the
        // centred origin and the shift turns with it.
        q[2] += 0.05f;
        for (int r = 0; r < 3; ++r) out[3 * v + r] = G[3 * r] * q[0] + G[3 * r + 1] * q[1] + G[3 * r + 2] * q[2];
    }
    return true;
}

}  // namespace kx2
