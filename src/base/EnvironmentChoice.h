// A setting chosen from the environment, with its reason for the log: a
// forcing variable that names one of the setting's values wins (reason
// "KAVRO_WINDOW=x11"); otherwise the first rule that holds, else the fallback,
// its reason followed by " (KAVRO_WINDOW=<value> ignored)" when the variable
// names none of them. Null values are unset variables, as empty ones. Pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

template <typename Value>
struct EnvironmentChoice {
    Value value;
    std::string reason;
};

// A variable's value, "" when unset.
inline std::string environmentText(const char* value) {
    return value ? value : "";
}

template <typename Value>
EnvironmentChoice<Value> chooseFromEnvironment(
    std::string_view forcingVariable, const char* forcingValue,
    std::initializer_list<std::pair<std::string_view, Value>> forcedValues,
    std::initializer_list<std::pair<bool, EnvironmentChoice<Value>>> rules,
    EnvironmentChoice<Value> fallback) {
    const std::string forced = environmentText(forcingValue);
    const std::string setting = std::string(forcingVariable) + "=" + forced;
    for (const auto& [name, value] : forcedValues) {
        if (forced == name) return {value, setting};
    }
    EnvironmentChoice<Value> choice = std::move(fallback);
    for (const auto& [holds, ruled] : rules) {
        if (holds) {
            choice = ruled;
            break;
        }
    }
    if (!forced.empty()) choice.reason += " (" + setting + " ignored)";
    return choice;
}

}  // namespace kavro
