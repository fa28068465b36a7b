// The service channel over Unix stream sockets: a listener that learns each
// peer from SO_PEERCRED and adopts a socket systemd handed over for its path,
// and client connections that connect on first use.
#pragma once

#include "platform/ServiceChannel.h"

namespace kavro::platform {

std::unique_ptr<ServiceListener> listenOnUnixSocket(const std::string& socketPath,
                                                    ServiceListener::Handlers handlers, std::string& error);
std::shared_ptr<ServiceConnection> connectToUnixSocket(const std::string& socketPath,
                                                       ServiceConnectionHandlers handlers);

}  // namespace kavro::platform
