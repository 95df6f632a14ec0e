// Texts the After Effects actions hand to the host: the expressions of the
// head and face nulls, the Stabilized Precomp script and the Half-size Paint
// Comp script. Every name put into them goes through js_string_literal, and
// the effect is named as the adapter registers it (EffectHostNames).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kx2 {

// How the host knows the effect: the display name expressions look it up by
// (layer.effect(name)) and the match name scripts find it by.
struct EffectHostNames {
    std::string display;
    std::string match;
};

// A double-quoted JavaScript string literal: backslash and double quote
// escaped, bytes below 0x20 as \u00XX, U+2028 and U+2029 as \u2028 and
// \u2029 (line ends inside a literal in older engines); other bytes copied.
std::string js_string_literal(const std::string& text);

// The label-keyed lookups of the effect on a layer of the same comp.
std::string effect_ref_expression(const std::string& layer_name, const std::string& effect_name);

// (transform stream, expression) of Create Head Null, in the order they are set.
std::vector<std::pair<std::string, std::string>> head_null_expressions(const std::string& layer_name,
                                                                       const std::string& effect_name);
// The position expression of a face null following the point labelled label.
std::string face_null_expression(const std::string& layer_name, const std::string& effect_name,
                                 const std::string& label);

struct StabPrecompScript {
    std::string comp_name;
    std::string layer_name;
    int layer_index = 0;   // 1-based
    std::string effect_name;
    int side = 16;         // S
    float max_measure = 0.f;  // M: largest inverse depth, or largest scale when orthographic
    bool ortho = false;
};
std::string stabilized_precomp_script(const StabPrecompScript& in);

// The precomposition side for a head extent in pixels and a padding in percent.
int stabilized_precomp_side(float extent, double padding_percent);

std::string half_paint_js_string(const std::string& text);
std::string half_paint_setup_script(const std::string& comp_name, const std::string& layer_name, int layer_index,
                                    int mode, int work, int clean, int managed, int blend, int res,
                                    const std::string& effect_match_name);

}  // namespace kx2
