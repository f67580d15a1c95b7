// URL form bodies: standard form encoding with the keys in ascending byte order.
#pragma once

#include <map>
#include <string>

namespace api {

class Form {
 public:
  // Every cloud request carries the source field.
  Form();
  Form& Set(const std::string& key, const std::string& value);
  // Encoded as "k=v&k=v": unreserved characters kept, space as "+", everything else "%XX".
  std::string Encode() const;

 private:
  std::map<std::string, std::string> fields_;  // std::string orders by unsigned bytes
};

std::string QueryEscape(const std::string& s);

// The form encoding of any fields, in the map's (ascending) order: the one encoder of the cloud
// requests and the display's indicator.
std::string EncodeForm(const std::map<std::string, std::string>& fields);

}  // namespace api
