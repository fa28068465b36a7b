#include "services/StartupServiceManager.h"

namespace kavro {

std::string serviceStatusLabel(platform::ServiceRegistrationStatus status) {
    return std::string(platform::serviceRegistrationStatusText(status));
}

}  // namespace kavro
