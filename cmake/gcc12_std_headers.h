// Force-included first into every C++ file of a GCC 12 Release build (see
// CMakeLists.txt): the std::string and std::vector headers parsed with
// -Wrestrict and -Wstringop-overflow off, and nothing else.
//
// At -O3, GCC 12 reports these two warnings inside libstdc++'s own code once
// it is inlined into ours: char_traits::copy under basic_string::_M_replace
// (a 1-character assignment, an operator+ or insert of a literal) "may
// overlap up to 9223372036854775813 bytes", and the memmove under
// vector::_M_range_insert "writes into a region of size 0". The sizes are
// impossible ones from paths the optimiser cannot rule out; GCC 13 no longer
// reports them. A middle-end warning is classified by where it stands, and
// these stand inside the headers: with the headers parsed here under the
// pragmas, their code never reports the two warnings, while a -Wrestrict or
// -Wstringop-overflow in our own files stands there and is still reported.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <string>
#include <vector>
#pragma GCC diagnostic pop
