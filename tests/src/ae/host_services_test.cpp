// The host services the effect calls with its host_in and host_out.
#include "src/ae_host_services.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

// The effect has one parameter of each kind that the services handle: a number, a colour and a
// 16-byte block of arbitrary data. Each test puts the host's values in static_values under the
// parameter's index.
class HostServicesTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            p.add_float("grain_amount", "Grain", 0, 1, 0.5);
            p.add_color("grain_tint", "Tint", 1.f, 1.f, 1.f, 1.f);
            p.add_arbitrary("zerirora_state", "State", 16);
        };
        start();
    }
};

TEST_F(HostServicesTest, ParametersThroughStreams) {
    AEGP_StreamValue2 v{};
    v.val.one_d = 0.75;
    host.static_values[index_of("grain_amount")] = v;
    EXPECT_EQ(ae::get_effect_param_value(&host.in, "grain_amount", -1.0), 0.75);
    // An unknown name returns the caller's fallback. -1 lies outside the parameter's 0 to 1 range,
    // so it cannot be mistaken for a stored value.
    EXPECT_EQ(ae::get_effect_param_value(&host.in, "unknown", -1.0), -1.0);
    EXPECT_TRUE(ae::set_effect_param_value(&host.in, "grain_amount", 0.25));
    EXPECT_EQ(host.static_values[index_of("grain_amount")].val.one_d, 0.25);
    EXPECT_TRUE(ae::set_effect_param_color(&host.in, "grain_tint", 0.1, 0.2, 0.3));
    double rgb[3] = {0, 0, 0};
    ae::get_effect_param_color(&host.in, "grain_tint", rgb);
    EXPECT_EQ(rgb[2], 0.3);
    EXPECT_EQ(host.values_after_stream, 0);  // each value given back while its stream is open
    // The setter takes only red, green and blue, and the stored colour must still be opaque.
    EXPECT_EQ(host.static_values[index_of("grain_tint")].val.color.alpha, 1.0);
    ae::begin_undo_group(&host.in, "Kadrix 2 Paste Grain & Beauty");
    ae::end_undo_group(&host.in);
    EXPECT_EQ(host.undo_groups, (std::vector<std::string>{"Kadrix 2 Paste Grain & Beauty", "<end>"}));
    // References and suites are counted once for all the calls above, including the one with the
    // unknown name, so an early return must release them as well.
    EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;

    PF_OutData out{};
    // 300 characters go in and 255 come out: the text is cut to fit and still ends with its 0
    // byte.
    ae::set_out_message(&out, std::string(300, 'm'));
    EXPECT_EQ(std::string(out.return_msg).size(), 255u);
}

TEST_F(HostServicesTest, PremiereAndUnregisteredHostsFailQuietly) {
    AEGP_StreamValue2 v{};
    v.val.one_d = 0.75;
    host.static_values[index_of("grain_amount")] = v;
    // The block has the 16 bytes declared for the parameter, and its first byte is marked so that
    // the read can be recognised.
    PF_Handle h = host.new_handle(16);
    static_cast<uint8_t*>(Host::handle_data(h))[0] = 9;
    AEGP_StreamValue2 a{};
    a.val.arbH = h;
    host.static_values[index_of("zerirora_state")] = a;

    host.in.appl_id = ae::kApplIdPremiere;
    // The host holds 0.75, so getting -1 shows that the stream was not used.
    EXPECT_EQ(ae::get_effect_param_value(&host.in, "grain_amount", -1.0), -1.0);
    EXPECT_FALSE(ae::set_effect_param_value(&host.in, "grain_amount", 0.1));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ae::effect_arb_data(&host.in, "zerirora_state", bytes));  // read in Premiere Pro too
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 9);

    // The application id is no longer Premiere's, so the missing plug-in id alone must cause the
    // failures below.
    host.in.appl_id = 0;
    ae::g_aegp_plugin_id = 0;
    EXPECT_EQ(ae::get_effect_param_value(&host.in, "grain_amount", -1.0), -1.0);
    // The vector still holds the 16 bytes of the earlier read. A failed read has to empty it, or
    // the caller could take old data for new.
    EXPECT_FALSE(ae::effect_arb_data(&host.in, "zerirora_state", bytes));
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace fakeae
