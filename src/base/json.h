// JSON for travik: the one writer (json_writer.h) and the lenient reader (json_reader.h).
// Boost.JSON is the parser and the free-form value type (boost::json::value); see the two
// headers for the conventions, the error texts and thread safety.
#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
