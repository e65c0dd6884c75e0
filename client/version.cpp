#include "client/version.h"
