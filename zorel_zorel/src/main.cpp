#include <zorel_zorel_lib/lib.h>

int main() {
  zorel_zorel_lib::run();
  return 0;
}
