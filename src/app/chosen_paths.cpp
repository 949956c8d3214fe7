/*
 * Checks a command's JSON arguments against the files the user has chosen, before the command is
 * dispatched. A table ties each command to the places in its arguments that hold a path, and to
 * the kind of choice each path needs. One lookup helper reads those places, both for the check and
 * for the two accessors that give the caller the path to record once the command succeeds. Nothing
 * is kept between calls.
 */
#include "app/chosen_paths.hpp"

#include <string_view>

namespace zelvo::app {
namespace {

inline constexpr const char* kInputRefused =
    "Fichier refusé : cette vidéo n'a pas été choisie dans ZELVO GIF. Ouvrez-la ou "
    "déposez-la dans la fenêtre.";
inline constexpr const char* kOutputRefused =
    "Destination refusée : choisissez l'emplacement de l'animation dans la fenêtre "
    "d'enregistrement.";

// One path argument of one command: args[key], or args[object][key] when `object` is set.
struct PathArg {
  std::string_view command;
  std::string_view object;
  std::string_view key;
  shell::Choice choice;
};

// Every command that reads or writes a file by path. A new command that carries
// `ExportOptions` needs one line here.
constexpr PathArg kPathArgs[] = {
    {"probe_video", "", "path", shell::Choice::opened},
    {"estimate_output_size", "options", "input", shell::Choice::opened},
    {"render_preview_frame", "options", "input", shell::Choice::opened},
    {"fit_output_size", "options", "input", shell::Choice::opened},
    {"export_animation", "options", "input", shell::Choice::opened},
    {"export_animation", "options", "output", shell::Choice::saved},
};

// The pointer leads into `args` itself, so copy the string before `args` is moved or changed. Null
// means a level is not an object, the key is absent or the value is not a string.
const std::string* string_at(const nlohmann::ordered_json& args, std::string_view object,
                             std::string_view key) {
  const nlohmann::ordered_json* holder = &args;
  if (!object.empty()) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(object);
    if (found == args.end()) return nullptr;
    holder = &*found;
  }
  if (!holder->is_object()) return nullptr;
  const auto found = holder->find(key);
  if (found == holder->end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::expected<void, std::string> check_chosen_paths(const std::string& command,
                                                    const nlohmann::ordered_json& args,
                                                    const shell::ChosenFiles& chosen) {
  // The loop goes on after a path passes, because a command may have several rows:
  // `export_animation` has its input checked first, then its output. A command without a row is
  // let through.
  for (const PathArg& arg : kPathArgs) {
    if (arg.command != command) continue;
    const std::string* path = string_at(args, arg.object, arg.key);
    if (path == nullptr || chosen.chosen(*path, arg.choice)) continue;
    return std::unexpected(arg.choice == shell::Choice::opened ? kInputRefused : kOutputRefused);
  }
  return {};
}

const std::string* export_destination(const nlohmann::ordered_json& args) {
  return string_at(args, "options", "output");
}

const std::string* probed_path(const nlohmann::ordered_json& args) {
  return string_at(args, "", "path");
}

}  // namespace zelvo::app
