// fairpack4probe: four bins, one fixed scenario, and a trace on standard
// output of how each of its placements is scored and selected.
#include "fairpack4probe.h"

#include "driver.h"

int main(int argc, char** argv) {
  return fairpack::run_program(argc, argv, fairpack::fairpack4probe_profile);
}
