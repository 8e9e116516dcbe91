#pragma once
// Transparent hashing, so that maps keyed by strings are searched with
// string_views without building a string per lookup.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Pairs of strings, searched with pairs of string_views.
using StringPair = std::pair<std::string, std::string>;
using StringViewPair = std::pair<std::string_view, std::string_view>;

struct StringPairHash {
  using is_transparent = void;
  size_t operator()(StringViewPair pair) const {
    size_t a = std::hash<std::string_view>{}(pair.first);
    size_t b = std::hash<std::string_view>{}(pair.second);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
  size_t operator()(const StringPair& pair) const {
    return (*this)(StringViewPair(pair.first, pair.second));
  }
};

struct StringPairEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

}  // namespace orvel
