#pragma once
// The application context: everything fixed at build time that the shell needs to open the
// window and decide what its content may do.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "shell/grant.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

struct PackageInfo {
    std::string display_name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom
};

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool javascript = true;
};

struct AppContext {
    PackageInfo package;
    std::string identifier;
    WindowConfig window;
    boost::urls::url production_url;
    boost::urls::url development_url;
    boost::urls::url app_url;  // the one this build opens: development or production
    std::string content_security_policy;
    Grant grant;
    bool developer_tools = false;  // development builds only
    // Test builds only: a self-signed certificate (a PEM file) the web view accepts from one host.
    std::string test_certificate_host;
    std::string test_certificate_file;
    std::vector<std::string> icon_files;
    WindowIcon window_icon;
};

// Builds the context from the compiled-in configuration. Every input is a constant, so a
// failure is a defect of the build.
Result<AppContext> build_app_context();

// The compiled-in 32 x 32 window icon.
WindowIcon default_window_icon();

}  // namespace quorvel::shell
