#pragma once
// The error value of the event bus.

#include <string>

namespace async_world {

struct Error {
  enum class Kind {
    // A topic name asked for with a message type other than the registered one.
    TopicTypeMismatch,
  };
  Kind kind;
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace async_world
