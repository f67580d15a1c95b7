// The main engine: which package the location bought and which features are switched on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "base/error.h"

namespace api {

struct Feature {
  std::string Code;
  std::string Name;
  bool Enabled = false;
  bool FeatureActive = false;
  bool IsEnabled() const { return Enabled && FeatureActive; }
};

struct PackageCheck {
  std::string gateIDResp;
  std::string pkg;
  // Absent when the answer carried no feature list at all; an empty list is a list.
  std::optional<std::vector<Feature>> features;
};

class ApiMainEngine {
 public:
  explicit ApiMainEngine(std::string baseUrl);
  base::Result<PackageCheck> MainEnginePackageCheck(const std::string& gateID);

  // The start-up waits for this request; the main engine has no time limit of its own.
  static constexpr std::chrono::seconds kTimeLimit{10};

 private:
  std::string baseUrl;
  HttpClient client_;
};

std::unique_ptr<ApiMainEngine> NewApiMainEngine(const std::string& baseUrl);

}  // namespace api
