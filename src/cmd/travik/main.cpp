#include <cstdio>
#include "base/version.h"
int main() { std::printf("travik version %s\n", travik::base::versionString()); return 0; }
