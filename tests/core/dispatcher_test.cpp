/*
 * Runs commands through the dispatcher by name and JSON arguments, as the bridge does, and
 * compares the answers down to their exact error texts. Most tests go through one helper that
 * waits for the answer and checks that it came once. The last test dispatches directly instead,
 * since it needs several commands in flight when the dispatcher is stopped, and then looks at the
 * answers, the child processes and the output folder.
 */
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "bridge_faults_support.hpp"
#include "core/commands/dispatcher.hpp"
#include "core_test_context.hpp"
#include "test_support.hpp"

namespace zelvo::core {
namespace {

// Turns the callback into a return value by blocking on a promise, so a command that never answers
// hangs the test here. The callback refers to locals of this function and must not run after it
// returns.
Answer call(Dispatcher& dispatcher, const std::string& name, const Json& args) {
  std::promise<Answer> answered;
  int answers = 0;
  dispatcher.dispatch(name, args, [&](Answer a) {
    ++answers;
    answered.set_value(std::move(a));
  });
  auto answer = answered.get_future().get();
  // Draining before the count is read lets the dispatcher finish its work, so that a late second
  // answer would show up while the locals still exist.
  dispatcher.drain();
  EXPECT_EQ(answers, 1);
  return answer;
}

// The input path does not exist, so a command whose arguments are accepted stops with the message
// about the missing video. There is no output key either, which is what the missing destination
// case relies on.
Json valid_options() {
  return {{"input", "/nonexistent/clip.mp4"},
          {"format", "gif"},
          {"start", 0},
          {"end", 1},
          {"fps", 10},
          {"width", 100},
          {"loopCount", 0},
          {"colors", 64},
          {"dither", "bayer"}};
}

Json with_output(const std::string& output) {
  Json options = valid_options();
  options["output"] = output;
  return options;
}

TEST(Dispatcher, AnswersEachCallOnceWithTheBridgeTexts) {
  const std::string no_destination =
      "Aucune destination : choisissez l'emplacement de l'animation dans la fenêtre "
      "d'enregistrement.";
  test::RecordingSink sink;
  Dispatcher dispatcher({test::ffmpeg_dir(), 2}, sink);
  // Two required fields are gone, but the expected text names only `format`: one error is
  // reported, not a list.
  Json no_format = valid_options();
  no_format.erase("format");
  no_format.erase("fps");
  struct Case {
    std::string name;
    Json args;
    Answer expected;
  };
  // The table runs from unknown names to bad arguments to failures of the command itself. Names
  // are case-sensitive, and cancel_conversion accepts null or extra arguments. For a preview,
  // options are checked before time, and the integer 2 passes as a time where the string "2" does
  // not. An empty output counts as no destination.
  const std::vector<Case> cases = {
      {"cancel_conversion", nullptr, Json(nullptr)},
      {"cancel_conversion", Json::object(), Json(nullptr)},
      {"cancel_conversion", {{"extra", 1}}, Json(nullptr)},
      {"probe", Json::object(), std::unexpected("Command probe not found")},
      {"Probe_Video", Json::object(), std::unexpected("Command Probe_Video not found")},
      {"probe_video", Json::object(),
       std::unexpected("invalid args `path` for command `probe_video`: command probe_video "
                       "missing required key path")},
      {"probe_video",
       {{"path", 3}},
       std::unexpected("invalid args `path` for command `probe_video`: invalid type: integer "
                       "`3`, expected a string")},
      {"render_preview_frame", Json::object(),
       std::unexpected("invalid args `options` for command `render_preview_frame`: command "
                       "render_preview_frame missing required key options")},
      {"render_preview_frame",
       {{"options", valid_options()}},
       std::unexpected("invalid args `time` for command `render_preview_frame`: command "
                       "render_preview_frame missing required key time")},
      {"render_preview_frame",
       {{"options", valid_options()}, {"time", "2"}},
       std::unexpected("invalid args `time` for command `render_preview_frame`: invalid type: "
                       "string \"2\", expected f64")},
      {"render_preview_frame",
       {{"options", valid_options()}, {"time", 2}},
       std::unexpected("La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée "
                       "depuis son ouverture.")},
      {"estimate_output_size",
       {{"options", no_format}},
       std::unexpected("invalid args `options` for command `estimate_output_size`: missing field "
                       "`format`")},
      {"export_animation", {{"options", valid_options()}}, std::unexpected(no_destination)},
      {"export_animation",
       {{"options", with_output("")}, {"maxBytes", 1000}},
       std::unexpected(no_destination)},
      {"export_animation",
       {{"options", 5}},
       std::unexpected("invalid args `options` for command `export_animation`: invalid type: "
                       "integer `5`, expected struct ExportOptions")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(dispatcher, c.name, c.args), c.expected) << c.name << " " << c.args.dump();
  }
}

// The flag is read straight after dispatch, with no wait or drain, so the answer has to arrive
// inside the call.
TEST(Dispatcher, CancelIsAnsweredBeforeDispatchReturns) {
  test::RecordingSink sink;
  Dispatcher dispatcher({test::ffmpeg_dir(), 1}, sink);
  bool answered = false;
  dispatcher.dispatch("cancel_conversion", nullptr, [&](Answer a) {
    answered = true;
    EXPECT_EQ(a, Json(nullptr));
  });
  EXPECT_TRUE(answered);
}

TEST(Dispatcher, ProbesARealClip) {
  test::RecordingSink sink;
  Dispatcher dispatcher({test::ffmpeg_dir(), 2}, sink);
  auto answer = call(dispatcher, "probe_video", {{"path", test::fixture_clip("h264").string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["width"], 320);
  // Checks the order of the keys as well as their presence: duration has to come first.
  EXPECT_EQ(answer->begin().key(), "duration");
}

// What a closing window does: every ffmpeg goes at once, every call still gets its one answer,
// the export's partial file goes and the user's earlier file stays.
TEST(Dispatcher, StopCommandsEndsEveryChildAndLeavesNothingBehind) {
  test::ScratchDir scratch;
  const auto output = scratch / "out.png";
  test::write_file(output, "an earlier export");
  test::RecordingSink sink;
  Dispatcher dispatcher({test::ffmpeg_dir(), 2}, sink);

  Json export_options = test::render_options(test::fixture_clip("h264"), "apng");
  // Four seconds at 50 fps make 200 frames, each 1280 wide, so that the export is still busy when
  // the stop comes.
  export_options.update(
      {{"start", 0}, {"end", 4}, {"fps", 50}, {"width", 1280}, {"output", output.string()}});
  Json estimate_options = test::render_options(test::fixture_clip("h264"), "gif");
  estimate_options.update({{"start", 0}, {"end", 4}});  // the long path: six renders
  // Atomic because the callbacks of several commands can run on different threads.
  std::atomic<int> answers = 0;
  std::promise<Answer> exported;
  dispatcher.dispatch("export_animation", {{"options", export_options}}, [&](Answer a) {
    ++answers;
    exported.set_value(std::move(a));
  });
  // Waits for the first progress event, so the export is known to be under way. Stopping earlier
  // could pass without any running ffmpeg or partial file to clean up.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& [name, payload] : sink.events())
          if (name == "export-progress") return true;
        return false;
      },
      std::chrono::seconds(20)));
  dispatcher.dispatch("estimate_output_size", {{"options", estimate_options}},
                      [&](Answer) { ++answers; });
  for (double time : {0.5, 1.5, 2.5})
    dispatcher.dispatch(
        "render_preview_frame",
        {{"options", test::render_options(test::fixture_clip("h264"), "gif")}, {"time", time}},
        [&](Answer) { ++answers; });

  dispatcher.stop_commands();
  // One export, one estimate and three previews make five. Nothing waits in between, so
  // stop_commands must not return before the last of them is answered.
  EXPECT_EQ(answers, 5);
  auto answer = exported.get_future().get();
  ASSERT_FALSE(answer);
  // A stopped export is answered with the conversion failure text. Only its first line is
  // compared.
  EXPECT_TRUE(answer.error().starts_with("La conversion a échoué.\n")) << answer.error();
  EXPECT_TRUE(test::child_processes(::getpid()).empty());
  EXPECT_EQ(test::directory_entries(scratch.path()), std::vector<std::string>{"out.png"});
  EXPECT_EQ(test::read_file(output), "an earlier export");

  // Nothing starts ffmpeg again once stopped.
  auto probe = call(dispatcher, "probe_video", {{"path", test::fixture_clip("h264").string()}});
  // A stopped dispatcher still answers, with an error; without an answer the helper would block
  // forever.
  ASSERT_FALSE(probe);
  EXPECT_TRUE(test::child_processes(::getpid()).empty());
}

}  // namespace
}  // namespace zelvo::core
