#pragma once

// The compiled-in configuration of the application, fixed at build time: its identity and its
// one window. The policy is built by content_policy, the page's origin is page_scheme's.
namespace zelvo::shell {

inline constexpr const char* kProductName = "ZELVO GIF";
inline constexpr const char* kApplicationId = "com.zelvo.gif";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 0;

inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "ZELVO GIF";
inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 600;

}  // namespace zelvo::shell
