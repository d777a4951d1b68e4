#include <iostream>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return ctl::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout,
                   std::cerr);
}
