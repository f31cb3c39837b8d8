#include "lexer.h"

#include <gtest/gtest.h>

namespace tanvo {
}
