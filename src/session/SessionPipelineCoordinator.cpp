#include "session/SessionPipelineCoordinator.h"

#include <array>

#include "model/LinkPorts.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "SESSION][PIPELINE";
constexpr const char* minimalProfileText = "loginwindow-minimal";

// Input first, so that no key or click reaches a session that is ending; video last.
constexpr std::array<ChannelKind, 4> stopOrder = {ChannelKind::input, ChannelKind::clipboard,
                                                  ChannelKind::audio, ChannelKind::video};

bool serves(const PipelineChannel& entry, SessionRole role) {
    switch (entry.side) {
        case ChannelSide::controller:
            return role == SessionRole::controller;
        case ChannelSide::controlled:
            return role == SessionRole::controlled;
        case ChannelSide::both:
            return role != SessionRole::none;
    }
    return false;
}

void setNeed(ControlledRestartNeeds& needs, ChannelKind kind, bool value) {
    switch (kind) {
        case ChannelKind::video:
            needs.video = value;
            break;
        case ChannelKind::input:
            needs.input = value;
            break;
        case ChannelKind::audio:
            needs.audio = value;
            break;
        case ChannelKind::clipboard:
            needs.clipboard = value;
            break;
    }
}

}  // namespace

SessionPipelineCoordinator::SessionPipelineCoordinator(std::vector<PipelineChannel> channels,
                                                       ControlledPipelineProfile controlledProfile)
    : channels_(std::move(channels)), controlledProfile_(controlledProfile) {}

bool SessionPipelineCoordinator::offersControlled(ChannelKind kind) const {
    return controlledProfile_ == ControlledPipelineProfile::full || kind == ChannelKind::video ||
           kind == ChannelKind::input;
}

void SessionPipelineCoordinator::stopAll(const std::string& reason) {
    for (const ChannelKind kind : stopOrder) {
        for (const auto& entry : channels_) {
            if (entry.kind == kind) entry.channel->stop(reason);
        }
    }
    logInfo(logTag, "all channels stopped reason=" + reason);
}

void SessionPipelineCoordinator::startControllerChannels(const std::string& peerIPAddress,
                                                         const std::string& localIPAddress,
                                                         const ChannelPorts& ports,
                                                         SessionGeneration generation) {
    for (const auto& entry : channels_) {
        if (!serves(entry, SessionRole::controller)) continue;
        entry.channel->start(SessionRole::controller,
                             {peerIPAddress, localIPAddress, ports.of(entry.kind), generation});
    }
    logInfo(logTag, "controller channels started generation=" + std::to_string(generation.rawValue));
}

void SessionPipelineCoordinator::startControlledChannels(const std::string& peerIPAddress,
                                                         const std::string& localIPAddress,
                                                         const ChannelPorts& ports,
                                                         SessionGeneration generation) {
    for (const auto& entry : channels_) {
        if (!serves(entry, SessionRole::controlled)) continue;
        if (offersControlled(entry.kind)) {
            entry.channel->start(SessionRole::controlled,
                                 {peerIPAddress, localIPAddress, ports.of(entry.kind), generation});
        } else {
            // Whatever ran before in this process ends; the profile offers no such channel.
            entry.channel->stop(std::string("profile=") + minimalProfileText);
        }
    }
    const bool full = controlledProfile_ == ControlledPipelineProfile::full;
    const std::string suffix =
        full ? " profile=full" : std::string(" profile=") + minimalProfileText + " channels=video,input";
    logInfo(logTag, "controlled channels started generation=" + std::to_string(generation.rawValue) + suffix);
}

void SessionPipelineCoordinator::restartControlledVideo(const std::string& peerIPAddress,
                                                        const std::string& localIPAddress,
                                                        SessionGeneration generation,
                                                        const std::string& reason) {
    for (const auto& entry : channels_) {
        if (entry.kind != ChannelKind::video || !serves(entry, SessionRole::controlled)) continue;
        entry.channel->start(SessionRole::controlled,
                             {peerIPAddress, localIPAddress, ports::video, generation});
    }
    logInfo(logTag, "controlled video restarted generation=" + std::to_string(generation.rawValue) +
                        " reason=" + reason);
}

ControlledRestartNeeds SessionPipelineCoordinator::controlledRestartNeeds(
    SessionGeneration generation) const {
    ControlledRestartNeeds needs;
    for (const auto& entry : channels_) {
        if (!serves(entry, SessionRole::controlled)) continue;
        setNeed(needs, entry.kind, offersControlled(entry.kind) && entry.channel->needsRestart(generation));
    }
    return needs;
}

}  // namespace kavro
