// manless-frontend-install [--root DIR]: installs the front-end the controller left in the spool
// folder, as root (see security/frontend_install.h). Run by manless-frontend-install.service;
// --root re-roots every path (the simulated site and the tests).
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "security/frontend_install.h"

int main(int argc, char** argv) {
  security::FrontEndInstall opts;
  if (argc == 3 && std::strcmp(argv[1], "--root") == 0) {
    opts.root = argv[2];
    opts.spoolOwner = ::getuid();
  } else if (argc == 1) {
    // The commands by their fixed places, whatever the environment says.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    const passwd* kiv = ::getpwnam("kiv");
    if (!kiv) {
      std::fprintf(stderr, "manless-frontend-install: no user kiv\n");
      return 1;
    }
    opts.spoolOwner = kiv->pw_uid;
  } else {
    std::fprintf(stderr, "usage: manless-frontend-install [--root DIR]\n");
    return 2;
  }
  opts.commands = {{"systemctl", "daemon-reload"}, {"systemctl", "enable", security::kFrontEndUnit}};
  if (auto err = security::InstallFrontEnd(opts)) {
    std::fprintf(stderr, "manless-frontend-install: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
