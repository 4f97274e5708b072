#pragma once
// Former name of log/testing_log.h, kept only while the capture packages' tests still include it.
#include "log/testing_log.h"
