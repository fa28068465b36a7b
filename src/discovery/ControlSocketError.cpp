#include "discovery/ControlSocketError.h"

#include "base/Socket.h"

namespace kavro {

std::string ControlSocketError::localizedDescription() const {
    if (messageText) return *messageText;
    if (operation && code) return socketErrorDescription(*operation, *code);
    return "control socket error";
}

std::string ControlSocketError::plainText() const {
    return "ControlSocketError(operation: " + operation.value_or("none") +
           ", code: " + (code ? std::to_string(*code) : std::string("none")) +
           ", messageText: " + messageText.value_or("none") + ")";
}

}  // namespace kavro
