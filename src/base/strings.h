// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text without leading and trailing white space (" \t\r\n\v\f").
std::string TrimSpace(std::string_view s);

// "what: <the C library's text for err>", as error values read.
std::string ErrnoText(const std::string& what, int err);

}  // namespace base
