#include "toolkit/controls.h"
