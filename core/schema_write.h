// Schema documents written as compact JSON text: a sink of SchemaWalk.
#pragma once

#include "core/schema_walk.h"
