// Prints the console width that the command line's writers see on standard output (100 when
// it is no console), for the test that runs it in a terminal of known width.
#include <cstdio>
#include <string>

#include "app/output.h"

int main() {
  velto::app::FileWriter out(stdout);
  std::string line = std::to_string(velto::app::terminalOutputWidth(out, 100)) + "\n";
  (void)out.Write(line);
  return 0;
}
