#include "startup/StartupJobTable.h"

#include <stdexcept>

#include "startup/ServerKeepAliveMarker.h"

namespace kavro {

namespace {

using platform::ServiceJob;
using platform::ServiceJobKeepAlive;
using platform::ServiceJobScope;

std::vector<ServiceJob> makeTable() {
    std::vector<ServiceJob> jobs;
    {
        // A coordinator that runs from boot on; it ends with status 0 when it has nothing to do.
        ServiceJob job;
        job.label = bootServiceJobLabel;
        job.scope = ServiceJobScope::system;
        job.description = "Kavro boot service";
        job.arguments = {"--boot-service"};
        job.keepAlive = ServiceJobKeepAlive::afterFailure;
        job.throttleSeconds = 5;
        jobs.push_back(job);
    }
    {
        // Started by the desktop application's first request; ends by itself when idle.
        ServiceJob job;
        job.label = usbServerJobLabel;
        job.scope = ServiceJobScope::system;
        job.description = "Kavro USB link service";
        job.arguments = {"--root-server"};
        job.socket = usbServerSocketName;
        job.socketMode = 0666;  // every user may connect; the service admits by executable and user
        jobs.push_back(job);
    }
    {
        ServiceJob job;
        job.label = sessionServerJobLabel;
        job.scope = ServiceJobScope::user;
        job.description = "Kavro session server";
        job.arguments = {"--session-server"};
        job.socket = sessionServerSocketName;
        job.socketMode = 0600;
        jobs.push_back(job);
    }
    {
        ServiceJob job;
        job.label = legacyUISupervisorJobLabel;
        job.scope = ServiceJobScope::user;
        job.description = "Kavro user-interface supervisor";
        job.arguments = {"--ui-supervisor"};
        job.keepAlive = ServiceJobKeepAlive::whileMarkerExists;
        job.keepAliveMarker = serverKeepAliveMarkerPath();
        job.throttleSeconds = 3;
        jobs.push_back(job);
    }
    {
        ServiceJob job;
        job.label = legacyLoginWindowJobLabel;
        job.scope = ServiceJobScope::user;
        job.description = "Kavro login-window helper";
        job.arguments = {"--loginwindow-helper"};
        job.retired = true;
        jobs.push_back(job);
    }
    {
        // Runs in the user's graphical session and keeps the desktop application running; what it
        // opens outlives it.
        ServiceJob job;
        job.label = userUISupervisorAgentLabel;
        job.scope = ServiceJobScope::user;
        job.description = "Kavro user-interface supervisor";
        job.arguments = {"--ui-supervisor"};
        job.keepAlive = ServiceJobKeepAlive::whileMarkerExists;
        job.keepAliveMarker = serverKeepAliveMarkerPath();
        job.throttleSeconds = 3;
        job.sessionType = "Aqua";
        job.keepsStartedProcesses = true;
        jobs.push_back(job);
    }
    {
        // A service of the machine that serves the link while the login screen shows.
        ServiceJob job;
        job.label = loginWindowSystemAgentLabel;
        job.scope = ServiceJobScope::system;
        job.description = "Kavro login-window helper";
        job.arguments = {"--loginwindow-helper"};
        job.keepAlive = ServiceJobKeepAlive::whileMarkerExists;
        job.keepAliveMarker = serverKeepAliveMarkerPath();
        job.throttleSeconds = 5;
        job.sessionType = "LoginWindow";
        job.marksInstaller = true;
        jobs.push_back(job);
    }
    return jobs;
}

}  // namespace

std::vector<ServiceJob> startupJobTable() {
    return makeTable();
}

std::optional<ServiceJob> findStartupJob(const std::string& label) {
    for (const auto& job : startupJobTable()) {
        if (job.label == label) return job;
    }
    return std::nullopt;
}

ServiceJob loginWindowGraphicsAgentJob() {
    ServiceJob job;
    job.label = loginWindowGraphicsAgentLabel;
    job.scope = ServiceJobScope::system;
    job.description = "Kavro login-window graphics owner";
    job.arguments = {"--loginwindow-graphics-owner"};
    job.sessionType = "LoginWindow";
    return job;
}

ServiceJob startupJob(const std::string& label) {
    if (auto job = findStartupJob(label)) return *job;
    throw std::logic_error("no startup job " + label);
}

}  // namespace kavro
