#pragma once

#include <string>

#include "core/json.hpp"

namespace zelvo::core {

// Where the core's events go: the window shell forwards them to the page, the headless
// bridge writes them as JSON lines. May be called from any thread; must not block long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send(const std::string& name, const Json& payload) = 0;
};

}  // namespace zelvo::core
