// placeholder until the main loop lands
#include "main.h"
int main() { return 0; }
