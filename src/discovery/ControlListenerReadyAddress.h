// The address the process's control listener is bound to while it listens,
// or none: written by the control service, read by discovery before it
// advertises. Process-wide, guarded by its own lock; any thread.
#pragma once

#include <optional>
#include <string>

namespace kavro {

std::optional<std::string> controlListenerReadyAddress();
void setControlListenerReadyAddress(std::optional<std::string> address);
// Clears it when it holds `address`; with none, clears it whatever it holds.
void clearControlListenerReadyAddress(const std::optional<std::string>& address);

}  // namespace kavro
