// The controller's common headers plus the test frameworks and the HTTP
// library the fake peers are built on: compiled once for all test programs.
#pragma once

#include "precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
