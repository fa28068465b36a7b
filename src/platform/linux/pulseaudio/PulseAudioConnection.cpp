#include "platform/linux/pulseaudio/PulseAudioConnection.h"

#include <chrono>

namespace kavro::platform {

namespace {

void contextStateChanged(pa_context*, void* userData) {
    static_cast<PulseAudioConnection*>(userData)->signal();
}

struct ServerInfoQuery {
    PulseAudioConnection* connection = nullptr;
    bool done = false;
    std::string defaultSinkName;
};

struct SinkInfoQuery {
    PulseAudioConnection* connection = nullptr;
    bool done = false;
    bool found = false;
    PulseAudioDefaultSink sink;
};

}  // namespace

std::unique_ptr<PulseAudioConnection> PulseAudioConnection::open(const std::string& clientName,
                                                                 const std::string& threadName,
                                                                 int& errorCode, std::string& error) {
    std::unique_ptr<PulseAudioConnection> connection(new PulseAudioConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) {
        errorCode = PA_ERR_INTERNAL;
        error = describe("main loop", errorCode);
        return nullptr;
    }
    pa_threaded_mainloop_set_name(connection->loop_, threadName.c_str());
    const CHandle<pa_proplist, pa_proplist_free> properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Kavro");
    connection->context_ =
        pa_context_new_with_proplist(connection->api(), clientName.c_str(), properties.get());
    if (!connection->context_) {
        errorCode = PA_ERR_INTERNAL;
        error = describe("context", errorCode);
        return nullptr;
    }
    pa_context_set_state_callback(connection->context_, contextStateChanged, connection.get());
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        errorCode = PA_ERR_INTERNAL;
        error = describe("main loop start", errorCode);
        return nullptr;
    }
    Lock lock(*connection);
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        errorCode = pa_context_errno(connection->context_);
        error = describe("connect", errorCode);
        return nullptr;
    }
    PulseAudioConnection* raw = connection.get();
    const bool ready = connection->waitFor([raw] {
        const pa_context_state_t state = pa_context_get_state(raw->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || !connection->isReady()) {
        errorCode = ready ? connection->errorCode() : PA_ERR_TIMEOUT;
        error = describe("connect", errorCode);
        return nullptr;
    }
    return connection;
}

PulseAudioConnection::~PulseAudioConnection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseAudioConnection::isReady() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseAudioConnection::errorCode() const {
    const int code = pa_context_errno(context_);
    return code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED;
}

bool PulseAudioConnection::waitFor(const std::function<bool()>& done, double seconds) {
    // A timer on the loop wakes the wait when the deadline passes.
    struct Deadline {
        PulseAudioConnection* connection;
        bool passed = false;
    } deadline{this};
    const pa_usec_t at = monotonicMicroseconds() + static_cast<pa_usec_t>(seconds * 1e6);
    pa_time_event* timer = pa_context_rttime_new(
        context_, at,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userData) {
            auto* state = static_cast<Deadline*>(userData);
            state->passed = true;
            state->connection->signal();
        },
        &deadline);
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        if (deadline.passed || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer) api()->time_free(timer);
    return result;
}

bool PulseAudioConnection::waitFor(pa_operation* started, double seconds) {
    const PulseOperation operation(started);
    if (!operation) return false;
    pa_operation* const raw = operation.get();
    const bool finished =
        waitFor([raw] { return pa_operation_get_state(raw) != PA_OPERATION_RUNNING; }, seconds);
    const bool completed = finished && pa_operation_get_state(raw) == PA_OPERATION_DONE;
    if (!finished) pa_operation_cancel(raw);
    return completed;
}

void PulseAudioConnection::signal() {
    pa_threaded_mainloop_signal(loop_, 0);
}

pa_usec_t PulseAudioConnection::monotonicMicroseconds() {
    return static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

std::string PulseAudioConnection::describe(const std::string& what, int errorCode) {
    const char* text = pa_strerror(errorCode);
    return "PulseAudio " + what + ": " + (text ? text : "error " + std::to_string(errorCode));
}

bool queryDefaultSink(PulseAudioConnection& connection, PulseAudioDefaultSink& sink, int& errorCode) {
    ServerInfoQuery server;
    server.connection = &connection;
    pa_operation* operation = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* userData) {
            auto* query = static_cast<ServerInfoQuery*>(userData);
            if (info && info->default_sink_name) query->defaultSinkName = info->default_sink_name;
            query->done = true;
            query->connection->signal();
        },
        &server);
    if (!connection.waitFor(operation) || !server.done) {
        errorCode = connection.isReady() ? PA_ERR_TIMEOUT : connection.errorCode();
        return false;
    }
    sink = {};
    if (server.defaultSinkName.empty()) return true;

    SinkInfoQuery query;
    query.connection = &connection;
    operation = pa_context_get_sink_info_by_name(
        connection.context(), server.defaultSinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int end, void* userData) {
            auto* query = static_cast<SinkInfoQuery*>(userData);
            if (end) {
                query->done = true;
                query->connection->signal();
                return;
            }
            if (!info) return;
            query->found = true;
            query->sink.sinkName = info->name ? info->name : "";
            query->sink.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
            query->sink.sampleSpec = info->sample_spec;
        },
        &query);
    // A sink that vanished between the two questions counts as none.
    if (!connection.waitFor(operation)) {
        if (!connection.isReady()) {
            errorCode = connection.errorCode();
            return false;
        }
        return true;
    }
    if (query.found) sink = query.sink;
    return true;
}

}  // namespace kavro::platform
