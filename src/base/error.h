// Errors as values.
//
// An Error is an immutable, cheaply copyable handle to a node that carries the full
// text of the error ("failed to read x: permission denied") and, optionally, the cause
// it wraps. A caller that must decide on a kind of failure looks for a typed node:
//   - self<T>()  looks at the error's own node only (no unwrapping);
//   - as<T>()    walks the cause chain and returns the first node of type T.
// Typed errors derive from ErrorNode and are built with Error::make<T>(...).
//
// Result<T> holds either a T or an Error; Result<void> (alias Status) holds nothing
// or an Error. TRAVIK_TRY / TRAVIK_TRY_ASSIGN return early with the error.
//
// All types here are safe to copy between threads; nodes are never mutated.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace travik::base {

class Error;

// One link of an error chain. Derive from it for an error a caller can test by type.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The complete text of this error, causes included.
  virtual std::string text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* cause() const { return nullptr; }
};

class Error {
 public:
  // A plain error with this text and no cause.
  explicit Error(std::string text);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  template <class T, class... Args>
  static Error make(Args&&... args) {
    return Error(std::shared_ptr<const ErrorNode>(std::make_shared<T>(std::forward<Args>(args)...)));
  }

  // "prefix: cause" with the cause kept reachable.
  static Error wrap(const std::string& prefix, const Error& cause);
  // An error with an arbitrary text that wraps `cause` (for texts where the cause's
  // text is not at the end, e.g. "install script failed: <cause>\n<log>").
  static Error withCause(std::string text, const Error& cause);

  std::string text() const { return node_->text(); }
  const Error* cause() const { return node_->cause(); }
  const ErrorNode& node() const { return *node_; }

  template <class T>
  const T* self() const {
    return dynamic_cast<const T*>(node_.get());
  }

  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* t = e->self<T>()) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Formats like printf into a plain error.
Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace travik::base

// Evaluates a Result-returning expression and returns its error from the enclosing
// function (whose return type must be constructible from Error).
#define TRAVIK_TRY(expr)                                             \
  do {                                                               \
    auto&& travik_try_result_ = (expr);                              \
    if (!travik_try_result_.ok()) return travik_try_result_.error(); \
  } while (0)

#define TRAVIK_CONCAT_INNER_(a, b) a##b
#define TRAVIK_CONCAT_(a, b) TRAVIK_CONCAT_INNER_(a, b)

// TRAVIK_TRY_ASSIGN(auto x, expr): declares x from the Result's value or returns its error.
#define TRAVIK_TRY_ASSIGN(decl, expr) \
  TRAVIK_TRY_ASSIGN_IMPL_(TRAVIK_CONCAT_(travik_try_tmp_, __LINE__), decl, expr)
#define TRAVIK_TRY_ASSIGN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  decl = std::move(tmp).value()
