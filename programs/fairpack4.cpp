// fairpack4: four bins, the whole scenario space.
#include "fairpack4.h"

#include "driver.h"

int main(int argc, char** argv) {
  return fairpack::run_program(argc, argv, fairpack::fairpack4_profile);
}
