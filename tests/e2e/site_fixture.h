// The real manless binary in a simulated site of its own: a scratch folder, free ports, the fakes
// and twins. A failing test keeps its folder and prints the end of the controller's log;
// MANLESS_KEEP_SITE=1 keeps every folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim/site/site.h"

namespace e2e {

using namespace std::chrono_literals;

class SiteTest : public testing::Test {
 protected:
  sim::SiteOptions Options(const std::string& type = "in") {
    char tmpl[] = "/tmp/manless-siteXXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "";
    sim::SiteOptions o;
    o.dir = dir_;
    o.manless = MANLESS_BINARY;
    o.gateType = type;
    return o;
  }
  // Prepares and launches the site; the caller asserts on the result.
  base::Error Launch(sim::SiteOptions o) {
    site_ = std::make_unique<sim::Site>(std::move(o));
    if (auto err = site_->Prepare()) return err;
    return site_->Launch();
  }
  // A site with the controller up and taking inputs.
  void StartGate(sim::SiteOptions o) {
    ASSERT_TRUE(Launch(std::move(o)).Ok());
    ASSERT_TRUE(site_->WaitInputsTaken()) << site_->Output() << site_->Log();
  }
  void StartGate(const std::string& type = "in") { StartGate(Options(type)); }

  void TearDown() override {
    if (site_) site_->Stop();
    if (HasFailure() || std::getenv("MANLESS_KEEP_SITE")) {
      std::string log = site_ ? site_->Log() : "";
      if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
      std::cerr << "site folder kept: " << dir_ << "\n" << log;
    } else if (!dir_.empty()) {
      site_.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  sim::Site& site() { return *site_; }

  std::string dir_;
  std::unique_ptr<sim::Site> site_;
};

}  // namespace e2e
