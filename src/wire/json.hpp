#pragma once

#include <nlohmann/json.hpp>

namespace zelvo::wire {

// Ordered, so that answers keep the key order the page and scripts see documented.
using Json = nlohmann::ordered_json;

}  // namespace zelvo::wire
