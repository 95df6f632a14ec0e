// A stand-in for the After Effects host services: parameter values, colours
// and arbitrary data in maps, with a log of undo groups and messages.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/ae_host_services.h"

namespace kx2test {

class FakeAeHost : public hostweave::ae::HostServices {
public:
    std::map<std::string, double> values;
    std::map<std::string, std::array<double, 3>> colors;
    std::map<std::string, std::vector<uint8_t>> arb;
    std::set<std::string> refuse_writes;   // ids whose writes the host rejects
    std::vector<std::string> events;       // "begin:<name>", "end", "set:<id>", "color:<id>"
    std::vector<std::string> messages;

    FakeAeHost() { hostweave::ae::install_host_services(this); }
    ~FakeAeHost() override { hostweave::ae::install_host_services(nullptr); }

    bool read_value(void*, const std::string& id, double& value) override {
        auto it = values.find(id);
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool read_color(void*, const std::string& id, double rgb[3]) override {
        auto it = colors.find(id);
        if (it == colors.end()) return false;
        for (int i = 0; i < 3; ++i) rgb[i] = it->second[i];
        return true;
    }
    bool write_value(void*, const std::string& id, double value) override {
        events.push_back("set:" + id);
        if (refuse_writes.count(id)) return false;
        values[id] = value;
        return true;
    }
    bool write_color(void*, const std::string& id, double r, double g, double b) override {
        events.push_back("color:" + id);
        if (refuse_writes.count(id)) return false;
        colors[id] = {r, g, b};
        return true;
    }
    void begin_undo_group(void*, const std::string& name) override { events.push_back("begin:" + name); }
    void end_undo_group(void*) override { events.push_back("end"); }
    bool arb_data(void*, const std::string& id, std::vector<uint8_t>& bytes) override {
        auto it = arb.find(id);
        if (it == arb.end()) return false;
        bytes = it->second;
        return true;
    }
    void set_message(void*, const std::string& text) override { messages.push_back(text); }
};

// Handles the effect hands to the host services; any non-null pointer will do.
inline void* fake_in() {
    static int token;
    return &token;
}
inline void* fake_out() {
    static int token;
    return &token;
}

}  // namespace kx2test
