#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/call_reply.hpp"

namespace zelvo::shell {

// The body of one plug-in call: its name (for argument errors), its arguments, and the reply it
// owes.
using PluginCall = std::move_only_function<void(
    std::string_view name, const nlohmann::ordered_json& args, CallReply reply)>;
// What a call's arguments must pass before its body runs, beyond its name being granted.
using PluginArgsCheck = std::move_only_function<std::expected<void, std::string>(
    const nlohmann::ordered_json& args) const>;

struct PluginRow {
  PluginCall call;
  PluginArgsCheck check;  // empty: any arguments
};

// Every "plugin:..." call the page may make, by exact name. The table is the permission set:
// a name without a row is refused.
class PluginTable {
 public:
  void add(std::string name, PluginCall call, PluginArgsCheck check = {}) {
    rows_.insert_or_assign(std::move(name), PluginRow{std::move(call), std::move(check)});
  }
  PluginRow* find(std::string_view name) {
    const auto found = rows_.find(name);
    return found == rows_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, PluginRow, std::less<>> rows_;
};

}  // namespace zelvo::shell
