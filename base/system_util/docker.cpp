/*
 * Asks a Docker engine over its Unix socket whether it is up, using libcurl. It sends a GET to the
 * ping path for kDockerApiVersion and judges only the status, which must be 2xx.
 * docker_engine_running asks once and keeps the answer for the life of the process.
 */
#include "base/system_util/docker.h"

#include <curl/curl.h>

#include <memory>

namespace system_util {
namespace {

// The answer's body does not matter; only its status.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  // Returning the whole byte count tells libcurl the data was taken; a smaller count would abort
  // the transfer as an error.
  return size * count;
}

}  // namespace

bool ping_docker_engine(const std::string& socket_path, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  // With a Unix socket path set, libcurl connects to the socket, and the host name only fills the
  // request's Host header.
  const std::string url = std::string("http://localhost/v") + kDockerApiVersion + "/_ping";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // "*" keeps proxy environment variables from rerouting the request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

bool docker_engine_running() {
  // A function-local static is initialised once, even when threads race to it, so a silent engine
  // costs at most one time-out per process.
  static const bool running = ping_docker_engine(kDockerSocket, kDockerPingTimeout);
  return running;
}

}  // namespace system_util
