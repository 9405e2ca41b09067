// Seeded expression tables for the tool's end-to-end tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::test {

// A table of n variables (v1, v2, ...) on m observations (s1, s2, ...) with
// a header line "gene", s1, ... and fields separated by `sep`. Variable v
// follows factor v mod `groups` plus independent noise, so the groups are
// planted modules. Values have five decimals, or with_ties are whole even
// numbers (many ties, for rank correlation). The same seed gives the same text.
std::string random_table(std::size_t n, std::size_t m, std::uint64_t seed, std::size_t groups,
                         char sep = '\t', bool with_ties = false);

}  // namespace velk::test
