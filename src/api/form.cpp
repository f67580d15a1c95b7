/*
 * Collects request fields in a sorted map and writes them as one form-encoded text, each key and
 * value escaped on its own.
 */
#include "api/form.h"

#include <curl/curl.h>

#include "api/http.h"

namespace api {

Form::Form() {
  fields_["source"] = "MANLESS";
}

// A repeated key replaces the earlier value, the preset source included.
Form& Form::Set(const std::string& key, const std::string& value) {
  fields_[key] = value;
  return *this;
}

std::string QueryEscape(const std::string& s) {
  GlobalInit();
  // libcurl percent-encodes everything but ALPHA, DIGIT, "-", ".", "_" and "~"; the form
  // encoding only differs in writing a space as "+".
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!e) return {};
  std::string out;
  for (const char* p = e; *p; ++p) {
    // Only a space yields "%20" here, since a literal percent sign comes out as "%25".
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(e);
  return out;
}

std::string Form::Encode() const {
  return EncodeForm(fields_);
}

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace api
