// Defaults of the effect's parameters as the adapters' table of current
// values names them, and the rule that a value that is not finite counts as
// that default before anything rounds or converts it.
#pragma once

#include <string>

namespace hostweave {
struct ParamList;
}

namespace kx2 {

// Appends the effect's whole parameter list. `at_template_point`, when not
// null, is called with the list as built so far at the point where the grain
// clipboard takes its template.
void build_param_list(hostweave::ParamList& list, void (*at_template_point)(const hostweave::ParamList&));

// Default under a current-value key: the entry's id for numbers, booleans and
// choices; id + "_r", "_g", "_b", "_a" for colours; id + "_x", "_y" for
// points. 0 for keys the list does not have.
double param_default(const std::string& key);

// v when finite, else param_default(key).
double finite_or_default(const std::string& key, double v);

// Rounds a choice or flag value the way the visibility rules compare them:
// add 0.5 and truncate toward zero, saturating at the int range.
int round_choice(double v);

}  // namespace kx2
