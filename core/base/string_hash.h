// Hashing for string-keyed maps that are looked up by std::string_view
// without building a std::string per lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quorbindb {

// Deliberately not noexcept: libstdc++ then keeps each key's hash in its
// node, so a lookup compares stored hashes instead of rehashing every key it
// passes in the bucket chain (long rids made that the cost of a lookup).
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace quorbindb
