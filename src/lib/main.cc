// lib/main.cc — the executable's entry point.
#include "lib/startup.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  // Worker threads may still run when the event loop ends: end the process without static destructors.
  velgrove::shell::exit_process(velgrove::lib::app_main(argc, argv));
}
