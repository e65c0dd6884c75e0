// Standard descriptors and broken pipes at program start. A program started with standard input,
// output or error closed would hand those numbers to the first files and sockets it opens, and
// then write its messages into them (the request-log file, a connection); and a write to a pipe
// whose reader went away (`tevla -v http 3000 | head`) would end it with SIGPIPE mid-run.
#pragma once

#include <spawn.h>

namespace tevla::io {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, for the other direction
// only, so that reading standard input or writing standard output and error still fails with
// EBADF as on a closed descriptor, while no later open can take the number. Call it first in
// main, before any thread or descriptor exists.
void reserve_standard_descriptors();

// Ignores SIGPIPE: such a write fails with EPIPE, which every writer handles. Call it first in
// main, before a thread starts. Children inherit an ignored signal: spawn them with
// spawn_with_default_broken_pipes.
void ignore_broken_pipes();

// Sets `flags` on `attributes` (initialised by the caller) and has the child start with the
// default disposition of SIGPIPE.
void spawn_with_default_broken_pipes(posix_spawnattr_t& attributes, short flags);

}  // namespace tevla::io
