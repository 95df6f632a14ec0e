// The face-control table and the effect's parameters must agree: render reads
// the sliders by the table's keys and the drag solve keeps to its ranges.
#include <gtest/gtest.h>

#include <string>

#include "effect/kadrix2_plugin.h"
#include "pins/face_controls.h"
#include "src/param_list.h"

TEST(FaceParams, EveryControlIsAnEffectParameterWithTheSameRange) {
    for (kx2::HostBuild build : {kx2::HostBuild::OpenFX, kx2::HostBuild::AfterEffects}) {
        Kadrix2Plugin plugin(build);
        hostweave::ParamList list;
        plugin.describe_params(list);
        for (int i = 0; i < kx2::face::kCount; ++i) {
            const kx2::face::Info& row = kx2::face::info(i);
            const hostweave::ParamDef* p = list.find(row.key);
            ASSERT_NE(p, nullptr) << row.key;
            EXPECT_EQ(p->label, std::string(row.label)) << row.key;
            EXPECT_EQ(p->float_min, row.min) << row.key;
            EXPECT_EQ(p->float_max, row.max) << row.key;
        }
    }
}
