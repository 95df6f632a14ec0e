// Robust temporal smoothing of a clip's head poses: each frame is pulled
// towards its own solve in proportion to its information, and the pose
// acceleration is penalised with a Cauchy loss so that real head turns cost
// little while frame-to-frame jitter is flattened.
#pragma once

#include "solve/sequence/sequence_records.h"
#include "solve/sequence/temporal_system.h"

#include <Eigen/Core>

#include <vector>

namespace kx2 {

// Weak perspective: translation = (tx, ty, scale). infos: one per frame
// (fewer than the frames: nothing changes). A frame whose mask byte is 0
// contributes no information; frames past the mask's end keep theirs. times
// are used only when one per frame, finite and strictly increasing.
void bundle_smooth(std::vector<TemporalPose>& poses, const std::vector<Matrix6d>& infos,
                   const std::vector<uint8_t>& mask, double lambda, const std::vector<double>* times,
                   TemporalLinearSolver solver, const SequenceLog& log);

// Pinhole camera: translation = camera translation, depth third; the sixth
// information parameter is the log of the inverse depth.
void bundle_smooth_persp(std::vector<TemporalPose>& poses, const std::vector<Matrix6d>& infos,
                         const std::vector<uint8_t>& mask, double lambda,
                         const std::vector<double>* times, TemporalLinearSolver solver,
                         const SequenceLog& log);

// The shared core on the internal series: rotations, scales (or inverse
// depths) and offsets (n x 2), all changed in place.
void bundle_smooth_core(std::vector<Eigen::Matrix3d>& R, std::vector<double>& s, Eigen::MatrixXd& T,
                        const std::vector<Matrix6d>& infos, const std::vector<uint8_t>& mask,
                        double lambda, const std::vector<double>* times, TemporalLinearSolver solver,
                        const SequenceLog& log);

// (n-2) x 6 pose accelerations: row i belongs to frames i..i+2; columns
// rotation x, y, z, tx, ty, log-scale. times: n stamps or null.
Eigen::MatrixXd accel_geodesic(const std::vector<Eigen::Matrix3d>& R, const std::vector<double>& s,
                               const Eigen::MatrixXd& T, const std::vector<double>* times);

}  // namespace kx2
