// Precompiled header of the test executables: GoogleTest, Boost.JSON and the standard
// headers most tests include. Never included by hand; CMake forces it into every test
// source. Every test executable reuses the one copy built for travik_test_pch, so all of
// them must be compiled with the same flags (they link the same libraries).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
