#include "emu_fixture.h"
