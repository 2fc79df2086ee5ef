#pragma once
// Table cases carry a `name`; the tests take it as their own so that a listing or a failure
// says which case it is. Each case struct also prints as that name (a PrintTo beside it), since
// gtest would otherwise show the case as a dump of its bytes.

#include <string>

namespace quorvel::testing {

// The name generator for INSTANTIATE_TEST_SUITE_P.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace quorvel::testing
