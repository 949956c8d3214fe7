#pragma once

#include "wire/json.hpp"

namespace zelvo::core {

// The one JSON type of the core: requests, answers, events and options alike.
using wire::Json;

}  // namespace zelvo::core
