/*
 * Builds the refusal texts by setting the command's name, unchanged, into a fixed sentence.
 */
#include "shell/refusals.hpp"

namespace quorvel::shell {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string command_not_allowed(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace quorvel::shell
