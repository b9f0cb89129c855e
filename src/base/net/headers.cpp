/*
 * Keeps the fields in one vector and searches it from the front, so that order and repeated fields
 * such as Set-Cookie survive. The lookups and edits compare names through equalsIgnoreCase().
 */
#include "base/net/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace travik::base::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

// Returns a copy, which stays valid when the list changes.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// Keeps the spelling of the existing name. From A: 1, B: 2, a: 3, setting "a" to 9 leaves A: 9, B:
// 2.
void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  // Starts after the first match, which has just received the new value.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

// Appends without looking for the name, so duplicates are possible.
void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Removes every match; an absent name changes nothing.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

}  // namespace travik::base::http
