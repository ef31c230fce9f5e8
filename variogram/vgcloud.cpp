#include "tesk.h"
