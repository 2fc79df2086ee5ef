#pragma once
// The shell's own texts for calls it does not hand to a command.

#include <string>
#include <string_view>

namespace quorvel::shell {

// A name no command answers to, where the shell was given no command table.
std::string command_not_found(std::string_view name);

// A call the grant does not cover: a shell command the page is not granted, or any call from
// content that is not the app's own.
std::string command_not_allowed(std::string_view name);

}  // namespace quorvel::shell
