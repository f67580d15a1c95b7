// Error values: operations return one beside their result; an empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : set_(true), text_(std::move(text)) {}

  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Text() const { return text_; }

  bool operator==(const Error& o) const { return set_ == o.set_ && text_ == o.text_; }

 private:
  bool set_ = false;
  std::string text_;
};

// A result with an error beside it. The value is meaningful even when err is set where the
// operation says so (callers of the cloud API read returned values beside failure codes).
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace base
