// olvenk-fit: batch analysis of stored run records.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tools/olvenk_fit/fit_tool.h"

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write fails: "Disk full"
  const std::vector<std::string> args(argv + 1, argv + argc);
  return fit::RunFitTool(args, std::cout, std::cerr);
}
