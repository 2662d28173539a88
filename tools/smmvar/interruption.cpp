#include "tools/smmvar/interruption.h"

#include <signal.h>

#include <initializer_list>

namespace smmvar {

namespace {

volatile sig_atomic_t g_signal = 0;

void Note(int signal) {
  if (g_signal == 0) g_signal = signal;
}

}  // namespace

void CatchTerminationSignals() {
  struct sigaction action = {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int TerminationSignal() { return g_signal; }

const char* TerminationSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

}  // namespace smmvar
