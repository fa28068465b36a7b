// The privileged sub-command `kavro --service-job install|remove <label>`
// that pkexec runs as root for a process without root: it accepts only the
// machine-wide jobs of the job table, writes their unit files for its own
// executable (which must be an installed copy that only root can change),
// and runs systemctl. It takes no unit text, path or option from its caller;
// an install records the account pkexec says asked for it, the one account
// the root roles then serve. `kavro --service-job keepalive on|off` writes or
// removes the keep-alive marker, which only root writes; it prints what it
// did.
#pragma once

#include <string>
#include <vector>

namespace kavro {

// The arguments after the option; returns the exit status (0 done, 1 failed, 2 refused).
int runServiceJobCommand(const std::vector<std::string>& arguments);

// The file and every folder above it belong to root and nobody else may write them.
bool isProtectedExecutable(const std::string& path);

}  // namespace kavro
