/*
 * Flushes everything by hand because std::_Exit runs no destructors or atexit handlers.
 */
#include "client/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/log.h"

namespace tevla {

void exit_process(int status) {
  log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tevla
