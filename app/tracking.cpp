#include "app/olvenk2.h"
