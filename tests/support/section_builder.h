#pragma once

// Tests make their sections and packets with the shipped section builder.

#include "sections/section_builder.h"

namespace quelm::test {
using namespace quelm::sections;
}  // namespace quelm::test
