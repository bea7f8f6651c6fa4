// The program entry of velto: builds the App from the process's streams and runs the words.
#pragma once

namespace velto::cmd {

// Overwrites with "*" the password value of a login command line in the process's own argument
// memory, so that /proc/<pid>/cmdline (and ps) no longer shows it. Call after copying argv.
void wipePasswordArguments(int argc, char** argv);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace velto::cmd
