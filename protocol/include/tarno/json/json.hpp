#pragma once
// Everything of the JSON record framework in one include.
#include "tarno/json/codec.hpp"
#include "tarno/json/enumeration.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/record.hpp"
#include "tarno/json/schema.hpp"
#include "tarno/json/texts.hpp"
#include "tarno/json/value.hpp"
#include "tarno/json/write.hpp"
