#pragma once
// The application's fixed configuration: identity, the one window, icons. Deployment hosts
// come from CMake (build_config.hpp); everything here is the same for every build.

#include <array>
#include <string_view>

namespace quorvel::app_config {

inline constexpr std::string_view kAuthors = "Brannoc";

// The icon files the bundle lists, in this order.
inline constexpr std::array<std::string_view, 5> kIconFiles = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// Settings that differ from, or are pinned against, GTK's and WebKit's defaults. Drag and drop
// into the view, no zoom shortcuts, a persistent (not private) session, the default user agent
// and developer tools are WebKitGTK's own defaults and need no setting.
namespace window {
inline constexpr std::string_view kLabel = "main";
inline constexpr int kWidth = 1400;
inline constexpr int kHeight = 900;
inline constexpr int kMinWidth = 800;
inline constexpr int kMinHeight = 600;
inline constexpr bool kResizable = true;
inline constexpr bool kDecorated = true;
inline constexpr bool kFullscreen = false;
inline constexpr bool kMaximized = false;
inline constexpr bool kVisible = true;
inline constexpr bool kFocused = true;
inline constexpr bool kAlwaysOnTop = false;
inline constexpr bool kSkipTaskbar = false;
inline constexpr bool kJavascript = true;
}  // namespace window

}  // namespace quorvel::app_config
