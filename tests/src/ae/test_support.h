// The fixture of the adapter tests: a fresh fake host, the test effect behind
// the factory symbol, and the adapter's process state put back in between.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "src/ae/ae_state.h"
#include "tests/src/ae/fake_ae_host.h"
#include "tests/src/ae/test_effect.h"

namespace fakeae {

hostweave::Plugin* make_test_plugin();

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Global set-up, parameter set-up and sequence set-up of one instance.
    void start();
    int index_of(const std::string& id) const { return hostweave::ae::param_host_index(id); }
    PF_ParamDef& param(const std::string& id) { return host.params.at(static_cast<size_t>(index_of(id))); }

    Host host;
    hostweave::PluginFactoryFn saved_factory = nullptr;
};

// Sets a number parameter (float, slider, checkbox, angle, popup 0-based)
// both where commands check it out and where services read its stream.
void set_number(Host& host, int index, double v);

// True when the log holds `line`.
bool log_has(const std::string& line);

}  // namespace fakeae
