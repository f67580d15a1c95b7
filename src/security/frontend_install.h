// The root side of the front-end's installation: the only step of the front-end installer that
// needs root, in a small program of its own (manless-frontend-install, run by the oneshot unit
// manless-frontend-install.service, which the service user may start and nothing more). It takes
// a downloaded front-end from the spool folder the controller writes, checks its SHA-256 against
// the checksum beside it and, with update keys installed, its signature; installs it into a
// root-owned front-end folder without following any link the service user could plant; writes
// frontend.service from a fixed template; and reloads and enables it. The controller can only
// ask: what runs as root, and what the unit runs, are decided here.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace security {

// The front-end's unit, the same text whoever writes it. `folder` ends with a separator.
std::string FrontEndUnitText(const std::string& folder);

inline constexpr const char* kFrontEndSpool = "/var/spool/manless-frontend";
inline constexpr const char* kFrontEndFolder = "/home/kiv/Programs/kiv-frontend/";
inline constexpr const char* kFrontEndUnitDir = "/etc/systemd/system";
inline constexpr const char* kFrontEndUnit = "frontend.service";
// The oneshot unit that runs the installation as root.
inline constexpr const char* kFrontEndInstallUnit = "manless-frontend-install.service";
// The files the controller leaves in the spool folder.
inline constexpr const char* kSpoolBinary = "kiv-frontend";
inline constexpr const char* kSpoolChecksum = "kiv-frontend.sha256";
inline constexpr const char* kSpoolScript = "start.sh";

struct FrontEndInstall {
  // Every absolute path above re-rooted here (tests and the simulated site); empty on a gate.
  std::string root;
  // Who may own the spool folder and its files: the service user (and root).
  uid_t spoolOwner = 0;
  // Run after the unit file was written: daemon-reload, enable. Empty: none.
  std::vector<std::vector<std::string>> commands;
};

// One run: installs what the spool holds (nothing, the executable, start.sh or both), keeps the
// unit file as the template says and runs the commands. Each refusal is logged under SECURITY;
// the error names what was refused and why. Refused files are removed from the spool.
base::Error InstallFrontEnd(const FrontEndInstall& opts);

}  // namespace security
