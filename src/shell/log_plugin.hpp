#pragma once
// The logging sink as a plugin of the shell: every record to standard output, then to the log
// file "<display name>.log" in the application's log folder, both in the one line format.

#include "shell/shell.hpp"

namespace quorvel::shell {

Plugin log_plugin();

}  // namespace quorvel::shell
