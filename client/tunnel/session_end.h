// `SessionEnd`: how one tunnel session ended; the one channel from a session back to the run
// loop. Plain value.
#pragma once

#include <string>
#include <variant>

namespace tevla {

struct SessionEnd {
  struct Stopped {};  // the user stopped the tunnel; disconnected and closed
  struct Lost {};     // failed before coming online, or the connection ended; reason printed
  struct Refused {    // the relay refused Authenticate (or answered with something else)
    std::string reason;
    bool retryable = false;
  };
  struct ServerClosed {  // the relay sent ServerDisconnect
    std::string reason;
  };
  struct UpdateRequired {  // this release must be updated before the relay accepts it
    std::string version;
    std::string command;
  };

  std::variant<Stopped, Lost, Refused, ServerClosed, UpdateRequired> value;
};

}  // namespace tevla
