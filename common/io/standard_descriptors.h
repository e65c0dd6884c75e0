// Standard descriptors at program start. A program started with standard input, output or error
// closed would hand those numbers to the first files and sockets it opens, and then write its
// messages into them (a configuration file, a connection).
#pragma once

namespace tevla::io {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, for the other direction
// only, so that reading standard input or writing standard output and error still fails with
// EBADF as on a closed descriptor, while no later open can take the number. Call it first in
// main, before any thread or descriptor exists.
void reserve_standard_descriptors();

}  // namespace tevla::io
