// The local server with the composer's routes, its hub calls going to the stand-in hub named on
// the command line. Prints the composer page's address and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>

#include "local/composer/composer.h"
#include "local/composer/testing/stand_in_hub.h"
#include "local/server/server.h"
#include "pages/pages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: composer_host HUB_ADDRESS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string hub = argv[1];
  auto started = kolm::local::Server::Start(&kolm::EmbeddedPages(), nullptr,
                                            std::make_shared<kolm::local::MemoryCredentialStore>());
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  auto server = std::move(started).value();
  server->SetHooks({.endpoint = [hub] { return hub; },
                    .cookies = [](const std::string&) { return std::string("session=page"); }});
  kolm::local::RegisterComposerRoutes(*server, kolm::testing::StandInHub::Deps());
  server->Serve();
  std::printf("%s\n", server->URL("composer.html", "").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
