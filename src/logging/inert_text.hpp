#pragma once
// Text from outside (a proxy's message, a page's value) reaches log lines. Spelled out like
// this it can neither end a line nor start a forged one, nor restyle a terminal.

#include <string_view>

#include <spdlog/common.h>

namespace quorvel::logging {

// Appends `text` with CR, LF and tab as \r, \n, \t, every other C0 control, DEL and C1
// control as \xNN, and each byte that is not part of valid UTF-8 as \xNN. All else passes
// as given.
void append_inert(std::string_view text, spdlog::memory_buf_t& dest);

}  // namespace quorvel::logging
