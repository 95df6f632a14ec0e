// The golden file's text form of one parameter entry, so the description can
// be compared with it line by line.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/param_list.h"

namespace kx2test {

// Turns a parameter list into tab-separated lines, one per entry. list_lines tracks the open
// groups and hands each entry its group path; entry_line then chooses the default and range text
// by type, formats floating-point values with shortest and escapes the label and tooltip. Numbers
// are written with the fewest digits that read back to the same value, so a text comparison is as
// strict as comparing the values.
inline std::string shortest(double v, bool f32 = false) {
    if (f32) v = static_cast<double>(static_cast<float>(v));
    // Whole numbers take this path so that 100000 prints as such and not as 1e+05. The size limit
    // keeps the cast within the range of long long and sends infinities on to the loop.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        char b[32];
        std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
        return b;
    }
    char b[64];
    // Tries one more digit each time: 0.25 prints as 0.2 at one digit, which reads back
    // differently, and succeeds at two. With f32 the comparison is made as float, so a float 0.1
    // gives 0.1 and not 0.10000000149011612.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(b, sizeof b, "%.*g", p, v);
        const bool same = f32 ? std::strtof(b, nullptr) == static_cast<float>(v) : std::strtod(b, nullptr) == v;
        if (same) return b;
    }
    // Reached by NaN, which never compares equal to itself.
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The type's number is the index, so this table must keep the order of ParamType. Numbers outside
// 0 to 14 give "?".
inline const char* kind_name(hostweave::ParamType t) {
    static const char* const names[] = {"Float",   "Int",      "Bool",   "Choice", "Color",
                                        "Point2D", "Point3D",  "Angle",  "Text",   "FilePath",
                                        "Button",  "Layer",    "GroupBegin", "GroupEnd", "Arbitrary"};
    const int i = static_cast<int>(t);
    return i >= 0 && i < 15 ? names[i] : "?";
}

// Keeps tabs and line breaks in a text from splitting a field or a line. The backslash is doubled
// so that a typed backslash followed by t stays distinct from a real tab.
inline std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\t') o += "\\t";
        else if (c == '\n') o += "\\n";
        else o += c;
    }
    return o;
}

// index, id, numeric id, kind, label, default, range, flags, group path, tooltip
inline std::string entry_line(size_t index, const hostweave::ParamDef& d, const std::string& path) {
    using T = hostweave::ParamType;
    // Both stay empty for types without a case below, such as text, buttons and group markers;
    // their columns are still written.
    std::string def, range;
    switch (d.type) {
    case T::Float:
        def = shortest(d.float_default);
        range = shortest(d.float_min) + ".." + shortest(d.float_max) + ";slider " + shortest(d.float_slider_min) +
                ".." + shortest(d.float_slider_max) + ";step " + shortest(d.float_step) + ";dp " +
                std::to_string(d.float_precision);
        break;
    case T::Int:
        def = std::to_string(d.int_default);
        range = std::to_string(d.int_min) + ".." + std::to_string(d.int_max) + ";slider " +
                std::to_string(d.int_slider_min) + ".." + std::to_string(d.int_slider_max);
        break;
    case T::Bool: def = d.bool_default ? "1" : "0"; break;
    case T::Choice:
        def = std::to_string(d.choice.default_index);
        for (size_t i = 0; i < d.choice.options.size(); ++i) range += (i ? "|" : "") + d.choice.options[i];
        break;
    case T::Color:
        def = shortest(d.color_r, true) + "," + shortest(d.color_g, true) + "," + shortest(d.color_b, true) + "," +
              shortest(d.color_a, true);
        break;
    case T::Point2D: def = shortest(d.point_x) + "," + shortest(d.point_y); break;
    case T::Angle: def = shortest(d.angle_default); break;
    case T::Layer:
        range = std::string("optional=") + (d.layer_optional ? "1" : "0") + ";mask=" + (d.layer_is_mask ? "1" : "0");
        break;
    case T::Arbitrary: range = "size=" + std::to_string(d.arbitrary_size); break;
    default: break;
    }
    // The letters are added in a fixed order, so the same set of flags gives the same text.
    std::string flags;
    if (d.supervised) flags += "S";
    if (d.collapsed) flags += "C";
    if (d.keep_value_for_old_projects) flags += "O";
    if (d.arbitrary_interp != nullptr) flags += "I";
    // The written index starts at 1 although the list is counted from 0.
    return std::to_string(index + 1) + "\t" + d.id + "\t" + std::to_string(d.host_id) + "\t" + kind_name(d.type) +
           "\t" + escape(d.label) + "\t" + def + "\t" + range + "\t" + flags + "\t" + path + "\t" +
           escape(d.tooltip);
}

// One text line per entry, group paths from the begin/end nesting.
inline std::vector<std::string> list_lines(const hostweave::ParamList& list) {
    std::vector<std::string> stack, out;
    for (size_t i = 0; i < list.size(); ++i) {
        const hostweave::ParamDef& d = list[i];
        // Popped before the path is built, so a group's end line gets the same path as its begin
        // line. An end without a begin is tolerated, as pop_back on an empty vector is undefined.
        if (d.type == hostweave::ParamType::GroupEnd && !stack.empty()) stack.pop_back();
        std::string path;
        for (size_t k = 0; k < stack.size(); ++k) path += (k ? "/" : "") + stack[k];
        out.push_back(entry_line(i, d, path));
        // Pushed after the line is written, so a group is not part of its own path. For b inside
        // a, the begin of b has path a and its contents have a/b.
        if (d.type == hostweave::ParamType::GroupBegin) stack.push_back(d.id);
    }
    return out;
}

}  // namespace kx2test
