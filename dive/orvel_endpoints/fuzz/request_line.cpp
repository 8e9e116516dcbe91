// One request line from a local connection, through the envelope and the
// program's route table into the route bodies. Every line must get exactly
// one reply line that is itself strict JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/log/log.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_endpoints/local/server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused line is logged; the fuzzer would spend its time writing.
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const request_chaining::RouteTable routes = orvel_endpoints::local::start_local_bridge(
      {orvel_local::EngineSteps::without_model("no model while fuzzing")});
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string reply = orvel_endpoints::local::answer_request_line(line, routes);
  if (reply.empty() || reply.back() != '\n') std::abort();
  const std::string_view body(reply.data(), reply.size() - 1);
  if (body.find('\n') != std::string_view::npos || !json::parse(body)) std::abort();
  return 0;
}
