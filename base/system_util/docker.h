#pragma once
// Whether a Docker engine answers on this machine: the engine API's ping
// over its Unix socket.

#include <chrono>
#include <string>

namespace system_util {

inline constexpr const char* kDockerSocket = "/var/run/docker.sock";
inline constexpr const char* kDockerApiVersion = "1.43";
inline constexpr std::chrono::milliseconds kDockerPingTimeout{2000};

// GET /v1.43/_ping on the socket; true for a 2xx answer within `timeout`.
// A missing socket, a refused connection, an error status or silence past
// the time-out give false.
bool ping_docker_engine(const std::string& socket_path, std::chrono::milliseconds timeout);

// The answer for kDockerSocket, asked once per process and kept: an engine
// that does not answer must not hold up every event, nor the exit that waits
// for the queued events.
bool docker_engine_running();

}  // namespace system_util
