// Headers: an ordered list of HTTP header fields (name, value), as sent or received.
//
// Names keep the spelling they were given; every lookup compares names ASCII
// case-insensitively. Order is kept because some peers care (and tests compare it).
// A Headers value is a plain value type: one thread at a time, copy to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travik::base::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the field `name`, or nullopt when absent.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the field `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every value of `name` by this one (kept at the first one's position).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names and URL schemes need.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace travik::base::http
