// manless: the controller of one unattended parking gate.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "check/check.h"
#include "check/running.h"
#include "config/config.h"
#include "config/global.h"
#include "control/control.h"
#include "logger/exit.h"
#include "logger/logger.h"

namespace {

void MakeFolder(const std::string& path) {
  std::error_code ec;
  // Only a folder made here gets the mode; one that exists keeps the mode its owner gave it.
  if (std::filesystem::create_directories(path, ec) && !ec) ::chmod(path.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the gate runs; "--check" and "--udev-rules" are the installer's tools.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    const std::string v = std::string("manless ") + control::kVersion + "\n";
    (void)!::write(STDOUT_FILENO, v.data(), v.size());
    logger::ExitProcess(0);
  }
  if (argc > 1) logger::ExitProcess(check::Main(argc, argv));

  // Held for the process's life: "manless --check" beside a running gate sees it and leaves the
  // gate's devices alone.
  const base::Error lockErr = check::HoldGateLock(".");

  const std::string file = "config.yaml";
  auto [cfg, err] = config::NewConfig(file);
  if (err) {
    // Without the file's values there is no cloud API, no gate and no log file name.
    config::ConfigLog().Fatalf("cannot start: configuration file %s unusable: %v", file, err);
  }

  config::global::GlobalGateID = cfg.Gate;
  config::global::GlobalLogPath = "./log_files";
  config::global::GlobalSTILogPath = "./log_STI";
  MakeFolder(config::global::GlobalLogPath);
  MakeFolder(config::global::GlobalSTILogPath);

  logger::LoggerSync mainLog("MAIN", false);
  mainLog.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  mainLog.Info(std::string("manless ver") + control::kVersion);
  mainLog.Info("change log: Add play IPL amount sound");
  mainLog.Info(std::string(37, '-'));
  if (lockErr) mainLog.Warn("working folder not locked, a check beside this gate may disturb it: " + lockErr.Text());

  control::NewController(cfg);
  logger::ExitProcess(0);
}
