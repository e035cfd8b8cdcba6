// The precompiled header of the test binaries: the common one and
// GoogleTest/GoogleMock, which every test file includes.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
