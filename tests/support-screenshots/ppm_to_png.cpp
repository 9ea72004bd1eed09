// ppm_to_png <ppm> <png>: converts as the screenshot button does, replacing
// an existing PNG; the error text on standard error and exit code 1 when it
// fails.

#include <cstdio>

#include "screenshots/snapshot_conversion.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ppm_to_png <ppm> <png>\n", stderr);
    return 2;
  }
  const auto saved = convert_snapshot(argv[1], argv[2], true);
  if (saved) return 0;
  std::fprintf(stderr, "%s\n", saved.error().c_str());
  return 1;
}
