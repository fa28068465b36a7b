// The error of every socket step of the control channel: an operation with
// its errno, or a message text. Its localized description is what log lines
// and completions carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro {

struct ControlSocketError {
    std::optional<std::string> operation;
    std::optional<int32_t> code;
    std::optional<std::string> messageText;

    static ControlSocketError system(std::string operation, int32_t code) {
        return {std::move(operation), code, std::nullopt};
    }
    static ControlSocketError message(std::string text) {
        return {std::nullopt, std::nullopt, std::move(text)};
    }

    // The message text; else "<operation> failed errno=<code> <strerror>"; else "control socket error".
    std::string localizedDescription() const;
    // The type and its three fields, for the ignored-input line.
    std::string plainText() const;

    bool operator==(const ControlSocketError&) const = default;
};

}  // namespace kavro
