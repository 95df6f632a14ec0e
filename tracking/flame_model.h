// Evaluation of the FLAME head for one detected head: identity and
// expression blend shapes, jaw articulation with pose correctives, linear
// blend skinning, centring, and a global 6-D rotation; plus the projection
// and angle helpers the V1 track uses.
#pragma once

#include <vector>

#include "tracking/flame_data.h"

namespace kx2 {

class FlameModel {
public:
    bool Init(const FlameData& data);
    // params: at least 409 floats; out: 15,069 floats. False when not ready.
    bool Forward(const float* params, float* out);

    static void ProjectTo2D(const float* vertices, int count, float scale, float tx, float ty,
                            float* out);
    static void GramSchmidt6DOF(const float* six, float* R);
    static void RotationToRPY(const float* R, float& roll, float& pitch, float& yaw);
    static void MatMul4x4(const float* A, const float* B, float* C);
    static void Rodrigues(const float* r, float* R);

    const FlameData* data = nullptr;
    bool ready = false;
    std::vector<float> v_shaped;
    std::vector<float> v_posed;
    std::vector<float> joints;
    float joint_rotations[kFlameJointCount][9] = {};
    float world_transforms[kFlameJointCount][16] = {};
    float skin_transforms[kFlameJointCount][16] = {};
};

}  // namespace kx2
