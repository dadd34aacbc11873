// What every test program's sources include first, precompiled once for all
// of them: GoogleTest, GoogleMock and the standard headers most tests use.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
