// tavik-virtual-cards ROOT: the module's PC/SC daemon with the encoders'
// virtual readers under the sysroot ROOT and a virtual card in the internal
// slot of the contact and of the contactless encoder, until SIGINT or
// SIGTERM. The run command starts it; TavikServer reaches the daemon with
// PCSCLITE_CSOCK_NAME=ROOT/run/pcscd/pcscd.comm.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/support/PcscdProcess.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavik-virtual-cards SYSROOT\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any child starts: the wait below takes them.
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  tavik::test::PcscdProcess pcscd(argv[1]);
  std::string error;
  using R = tavik::test::PcscdProcess;
  if (!pcscd.start(&error) || !pcscd.insertCard(R::kContact, 0, &error) ||
      !pcscd.insertCard(R::kContactless, 0, &error)) {
    std::fprintf(stderr, "tavik-virtual-cards: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready: %s with cards in \"%s\" and \"%s\"\n", pcscd.socketPath().c_str(),
              R::readerName(R::kContact, 0).c_str(), R::readerName(R::kContactless, 0).c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;  // the destructor takes the cards out and stops pcscd
}
