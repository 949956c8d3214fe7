#pragma once

// Test builds only: the launch a WebDriver or the start-up benchmark asks for. A release build
// has no command line at all.
namespace zelvo::shell {

struct TestLaunch {
  bool automation = false;    // "--automation": WebKitWebDriver drives the app
  bool report_ready = false;  // "--report-ready": print "ready" once the page has loaded
};

TestLaunch test_launch_from_command_line();

}  // namespace zelvo::shell
