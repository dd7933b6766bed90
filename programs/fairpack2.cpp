// fairpack2: two bins, the whole scenario space, a wider result line.
#include "fairpack2.h"

#include "driver.h"

int main(int argc, char** argv) {
  return fairpack::run_program(argc, argv, fairpack::fairpack2_profile);
}
