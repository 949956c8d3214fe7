#include "core/decode_errors.hpp"

#include <array>

namespace zelvo::core {
namespace {

// Decoding this much more is a few seconds at most even for large videos; beyond it the
// render keeps what the nearest retry gave.
constexpr double kLongestLead = 120.0;
constexpr std::array<double, 2> kLeads = {2.0, 10.0};

}  // namespace

bool reports_decode_errors(std::string_view text) {
  for (std::string_view marker :
       {"error while decoding", "concealing ", "Missing reference picture",
        "decode_slice_header error", "Invalid frame dimensions", "no frame!"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<double> decode_leads(double start, bool had_errors) {
  std::vector<double> leads;
  if (!had_errors || !(start > 0)) return leads;
  for (double lead : kLeads)
    if (lead < start) leads.push_back(lead);
  if (start <= kLongestLead) leads.push_back(start);
  return leads;
}

}  // namespace zelvo::core
